// An answer that would change the kind of keying a call's session runs.
#include <string>

#include <gtest/gtest.h>

#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine {
namespace {

using testing::description;

// A text that does not parse fails the test but does not stop it; the empty description returned
// then avoids reading a result that is not there.
core::sdp::SessionDescription parsed_sdp(const std::string& text) {
  auto sdp = core::sdp::SdpLimits::default_parse(text);
  EXPECT_TRUE(sdp);
  return sdp ? *sdp : core::sdp::SessionDescription{};
}

class KeyingKindTest : public testing::EngineTest {};

TEST_F(KeyingKindTest, OnlyAnotherKindOnARunningSessionCounts) {
  const std::string crypto = "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  const auto plain_offer = parsed_sdp(description("192.0.2.10", 4000, "RTP/AVP 0\r\n"));
  const auto plain_answer = parsed_sdp(description("198.51.100.7", 5000, "RTP/AVP 0\r\n"));
  const auto sdes_offer = parsed_sdp(description("192.0.2.10", 4000, "RTP/SAVP 0\r\n" + crypto));
  // Each end its own key.
  const std::string their_crypto =
      "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk\r\n";
  const auto sdes_answer = parsed_sdp(description("198.51.100.7", 5000, "RTP/SAVP 0\r\n" + their_crypto));
  // Port 0 in an answer turns the media line down, so there is no keying to compare with the
  // session's.
  const auto refused = parsed_sdp(description("198.51.100.7", 0, "RTP/AVP 0\r\n"));

  // Has to run before the session is added. The same SDES pair gives false here and true below, so
  // it is the running plain session that makes it a change, not the descriptions by themselves.
  EXPECT_FALSE(engine.keying_kind_changes(1, sdes_answer, sdes_offer)) << "no session";
  add_session(1);  // plain RTP
  EXPECT_FALSE(engine.keying_kind_changes(1, plain_answer, plain_offer));
  EXPECT_TRUE(engine.keying_kind_changes(1, sdes_answer, sdes_offer));
  EXPECT_FALSE(engine.keying_kind_changes(1, refused, plain_offer)) << "nothing negotiated";
}

}  // namespace
}  // namespace tovrek::engine
