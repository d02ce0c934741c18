// RTP port pairs handed out of a range, and the address a socket should be
// advertised at.
#include <cstring>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/signalling_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::SignallingFixture;

// Each reservation takes a pair of ports and reports the lower one, so 10000..10003 holds two:
// 10000 with 10001, then 10002 with 10003. The third request finds nothing left.
TEST_F(SignallingFixture, PortPairsComeFromTheRangeAndRunOut) {
  TovrekStackConfig config = testing::stack_test_config(testing::record_signalling_event, &seen);
  config.rtp_port_min = 10000;
  config.rtp_port_max = 10003;
  create(config);
  uint32_t port = 0;
  ASSERT_EQ(tovrek_stack_rtp_port_reserve(stack, &port), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(port, 10000u);
  ASSERT_EQ(tovrek_stack_rtp_port_reserve(stack, &port), TOVREK_STATUS_OK);
  EXPECT_EQ(port, 10002u);
  EXPECT_EQ(tovrek_stack_rtp_port_reserve(stack, &port), TOVREK_STATUS_EXHAUSTED);
  EXPECT_EQ(last_error_text(), "every one of the 2 RTP port pairs in 10000..10003 is in use");
  // 10001 lies in the range but is the upper half of a reserved pair, not a port that was handed
  // out. 70000 does not fit in 16 bits, and the message must still show it as given rather than
  // cut down to 4464.
  for (uint32_t refused : {10001u, 70000u}) {
    EXPECT_EQ(tovrek_stack_rtp_port_release(stack, refused), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), "port " + std::to_string(refused) + " is not one this stack has reserved");
  }
  // 10002 stays reserved, so the next reservation can succeed only by reusing 10000.
  ASSERT_EQ(tovrek_stack_rtp_port_release(stack, 10000), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_stack_rtp_port_reserve(stack, &port), TOVREK_STATUS_OK);
  EXPECT_EQ(port, 10000u);
  // Both pairs are taken again here, so getting INVALID_ARGUMENT instead of EXHAUSTED shows that
  // the null check precedes the search for a free pair.
  EXPECT_EQ(tovrek_stack_rtp_port_reserve(stack, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_port is null");
}

TEST_F(SignallingFixture, AStackWithoutARangeHandsOutNoPorts) {
  uint32_t port = 0;
  EXPECT_EQ(tovrek_stack_rtp_port_reserve(stack, &port), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the application "
            "chooses its own");
}

::TovrekStatus advertise(const char* bound, const char* peer, char* buffer, size_t capacity, size_t* out_len) {
  // Both strings are measured with strlen, so callers must pass terminated, non-null text.
  return tovrek_advertised_address(bound, std::strlen(bound), peer, std::strlen(peer), buffer, capacity, out_len);
}

TEST(AdvertisedAddressTest, WildcardTowardsLoopbackAndLoopbackTowardsTheWorld) {
  char text[TOVREK_ADDRESS_BYTES];
  size_t needed = 0;
  ASSERT_EQ(advertise("0.0.0.0:5060", "127.0.0.1:9", text, sizeof text, &needed), TOVREK_STATUS_OK)
      << testing::last_error_text();
  EXPECT_STREQ(text, "127.0.0.1:5060");
  EXPECT_EQ(needed, 15u);
  EXPECT_EQ(advertise("127.0.0.1:5060", "127.0.0.1:9", text, sizeof text, nullptr), TOVREK_STATUS_OK);
  EXPECT_STREQ(text, "127.0.0.1:5060");
  EXPECT_EQ(advertise("127.0.0.1:5060", "192.0.2.1:5060", text, sizeof text, nullptr),
            TOVREK_STATUS_UNREACHABLE_ADDRESS);
  EXPECT_EQ(testing::last_error_text(),
            "127.0.0.1 is a loopback address 192.0.2.1 cannot reach this end at: bind to the address of the interface "
            "that routes to it");
  // Cleared so that the 15 expected below must have been written by the failing call.
  needed = 0;
  // A null buffer with capacity 0 asks for the size needed. Null with a nonzero capacity
  // contradicts itself and is refused as an argument error instead.
  EXPECT_EQ(advertise("127.0.0.1:5060", "127.0.0.1:9", nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 15u);
  EXPECT_EQ(advertise("127.0.0.1:5060", "127.0.0.1:9", nullptr, 4, &needed), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(advertise("", "127.0.0.1:9", text, sizeof text, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(testing::last_error_text(), "bound is required and was not given");
}

}  // namespace
}  // namespace tovrek::ffi
