/*
 * Checks two pure functions of DTLS setup through tables of inputs and expected results. One turns
 * a list of SRTP suites into the numeric profile list to offer. The other combines our recorded
 * setup value, whether it stood in the answer, and the peer's value into a handshake role. Both
 * give back a Result, so the tables tell a refusal from a successful but empty outcome.
 */
#include "tovrek/session/dtls_setup.hpp"

#include <gtest/gtest.h>

namespace tovrek::engine {

using session::MediaError;
using session::dtls_profiles;

namespace {

using core::SrtpSuite;
using dtls::HandshakeRole;

TEST(DtlsProfiles, SuitesMapToProfilesInOrder) {
  // With no list given, the default set of four comes back in its own fixed order.
  EXPECT_EQ(dtls_profiles(std::nullopt).value(), (std::vector<uint16_t>{8, 7, 1, 2}));
  // The caller's order is kept and a suite without a profile is skipped: AesCm32 gives 2, AesF8
  // nothing, AesCm80 gives 1.
  EXPECT_EQ(dtls_profiles(std::vector{SrtpSuite::AesCm32, SrtpSuite::AesF8, SrtpSuite::AesCm80}).value(),
            (std::vector<uint16_t>{2, 1}));
  // A list that leaves no profile at all is an error rather than an empty success, whether it was
  // empty from the start or held only unmapped suites.
  for (const auto& suites :
       {std::vector{SrtpSuite::AesF8, SrtpSuite::Aes256Cm80, SrtpSuite::Aes256Cm32}, std::vector<SrtpSuite>{}}) {
    auto r = dtls_profiles(suites);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MediaError::Kind::DtlsProfile);
  }
}

TEST(DtlsRoleAtCreation, TheTwoSetupValues) {
  using R = Result<std::optional<HandshakeRole>, MediaError>;
  const R refused = make_unexpected(MediaError::of(MediaError::Kind::DtlsRole));
  const R client = std::optional{HandshakeRole::Client};
  const R server = std::optional{HandshakeRole::Server};
  // Success without a role, which is distinct from refused: holdconn on the answering side means
  // no handshake for now, not a failure.
  const R none = std::optional<HandshakeRole>{};
  struct Case {
    std::optional<std::string> ours;
    bool in_answer;
    std::optional<std::string> theirs;
    R expected;
  };
  const std::vector<Case> cases{
      // We offered; the peer answered.
      {"actpass", false, std::nullopt, client},  // an absent answer is passive
      {"actpass", false, "active", server},
      {"actpass", false, "PASSIVE", client},
      {"actpass", false, "actpass", refused},
      {"actpass", false, "holdconn", none},
      {"passive", false, "active", server},
      {"active", false, "passive", client},
      {"active", false, "active", refused},
      {"holdconn", false, "active", refused},
      {"actpass", false, "sideways", refused},
      // The peer offered; we answered.
      {"active", true, std::nullopt, refused},  // an absent offer is active
      {"passive", true, std::nullopt, server},
      {"active", true, "actpass", client},
      {"passive", true, "actpass", server},
      {"active", true, "passive", client},
      {"passive", true, "holdconn", refused},
      {"holdconn", true, "actpass", none},
      {"actpass", true, "active", refused},
      // Nothing recorded, or unreadable, for this end.
      {std::nullopt, false, "active", refused},
      {std::nullopt, true, "actpass", refused},
      {" active", true, "actpass", refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::dtls_role_at_creation(c.ours, c.in_answer, c.theirs), c.expected)
        << c.ours.value_or("-") << (c.in_answer ? " answered " : " offered ") << c.theirs.value_or("-");
}

}  // namespace
}  // namespace tovrek::engine
