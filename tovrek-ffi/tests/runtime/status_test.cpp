/*
 * Checks that status numbers, the internal TovrekStatus enumeration and their texts agree.
 * tovrek_status_name turns a number into a readable phrase, to_code turns an enumerator into its
 * number, and variant_name and fmt give the enumerator's own spelling.
 */
#include "tovrek-ffi/runtime/status.hpp"

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {
namespace {

TEST(StatusName, NamesEveryCodeButSeventeen) {
  EXPECT_STREQ(tovrek_status_name(TOVREK_STATUS_OK), "ok");
  EXPECT_STREQ(tovrek_status_name(TOVREK_STATUS_NOT_SUPPORTED), "not supported in this build");
  EXPECT_STREQ(tovrek_status_name(TOVREK_STATUS_SECURITY_POLICY), "refused by security policy");
  EXPECT_STREQ(tovrek_status_name(TOVREK_STATUS_UNREACHABLE_ADDRESS), "unreachable address");
  // A number without a name gives null, not a placeholder text, so a caller has to check before
  // printing it.
  EXPECT_EQ(tovrek_status_name(17), nullptr);
  EXPECT_EQ(tovrek_status_name(27), nullptr);
  EXPECT_EQ(tovrek_status_name(UINT32_MAX), nullptr);
}

TEST(StatusName, InternalEnumerationMatchesTheConstants) {
  EXPECT_EQ(to_code(TovrekStatus::BufferTooSmall), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(to_code(TovrekStatus::SecurityPolicy), TOVREK_STATUS_SECURITY_POLICY);
  EXPECT_EQ(to_code(TovrekStatus::ClockBehind), TOVREK_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(variant_name(TovrekStatus::InvalidArgument), "InvalidArgument");
  EXPECT_EQ(variant_name(TovrekStatus::NotAFocus), "NotAFocus");
  // One status has two texts: a phrase for people here, and the enumerator's spelling when it is
  // formatted.
  EXPECT_EQ(status_text(TovrekStatus::DeviceTimedOut), "device timed out");
  EXPECT_EQ(fmt::format("{}", TovrekStatus::StaleHandle), "StaleHandle");
}

}  // namespace
}  // namespace tovrek::ffi
