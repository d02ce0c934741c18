// Joined pairs and the three-way mix of two calls with this end.
#include <gtest/gtest.h>

#include <thread>

#include "tovrek-media/g711.hpp"
#include "tovrek-rtp/wire.hpp"
#include "tovrek/local_conference/join_table.hpp"
#include "tovrek/tests/conference_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaError;

namespace {

class JoinTest : public CallsTest {
 protected:
  local_conference::JoinTable joins;
};

TEST_F(JoinTest, RefusalsOfJoin) {
  pcmu_call(1);
  pcmu_call(2);
  // Call 3 speaks G.722 and the others PCMU, so it cannot be paired with call 1.
  call(3, "9", "a=rtpmap:9 G722/8000\r\n");
  pcmu_call(4, 30);
  struct Case {
    uint32_t a, b;
    MediaError::Kind kind;
  } cases[] = {
      {1, 1, MediaError::Kind::SameCall},
      {1, 3, MediaError::Kind::JoinIncompatible},
      {1, 4, MediaError::Kind::JoinIncompatible},
      {1, 9, MediaError::Kind::NoSuchCall},
  };
  for (const Case& c : cases) {
    auto r = joins.join(c.a, c.b, tables.media_sessions);
    ASSERT_FALSE(r) << c.a << "+" << c.b;
    EXPECT_EQ(r.error().kind, c.kind) << c.a << "+" << c.b;
  }
  EXPECT_EQ(to_string(joins.join(1, 1, tables.media_sessions).error()), "a call cannot be joined to itself");
  // A refused join must leave no trace: call 1 was in every attempt and still has no partner.
  EXPECT_FALSE(joins.partner(1));
}

TEST_F(JoinTest, APairLeavesFromEitherSide) {
  pcmu_call(1);
  pcmu_call(2);
  pcmu_call(3);
  ASSERT_TRUE(joins.join(1, 2, tables.media_sessions));
  EXPECT_EQ(joins.partner(1), 2u);
  EXPECT_EQ(joins.partner(2), 1u);
  // A taken call is refused in either place, here as the second argument and on the next line as
  // the first.
  EXPECT_EQ(joins.join(3, 2, tables.media_sessions).error().kind, MediaError::Kind::AlreadyJoined);
  EXPECT_EQ(joins.join(1, 3, tables.media_sessions).error().kind, MediaError::Kind::AlreadyJoined);
  // Leaving returns the call left behind and clears both sides, so a later leave by call 1 finds
  // nothing to undo.
  EXPECT_EQ(joins.leave(2), 1u);
  EXPECT_FALSE(joins.partner(1));
  EXPECT_FALSE(joins.partner(2));
  EXPECT_EQ(joins.leave(1).error().kind, MediaError::Kind::NotJoined);
  ASSERT_TRUE(joins.join(2, 3, tables.media_sessions)) << "a call that left can join again";
}

TEST_F(JoinTest, WithSilentFarEndsEachHearsTheMicrophoneAtHalfLevel) {
  auto a = pcmu_call(1);
  auto b = pcmu_call(2);
  const std::vector<int16_t> mic(160, 1000);
  // Filled with a value other than silence, so the zeros expected below prove that the mix wrote
  // the whole buffer.
  std::vector<int16_t> speaker(160, 0x1234);
  auto mixed = local_conference::media_mix(*a, *b, mic, speaker, Instant::from_millis(20'020));
  ASSERT_TRUE(mixed) << to_string(mixed.error());
  EXPECT_EQ(speaker, std::vector<int16_t>(160, 0));
  // The microphone's 1000 is halved to 500. The comparison is made on the encoded byte, as mu-law
  // would not give back exactly 500 after decoding.
  const uint8_t half = media::g711_encode_sample(media::G711Law::MuLaw, 500);
  for (const auto* sent : {&mixed->to_a, &mixed->to_b}) {
    ASSERT_TRUE(*sent);
    auto header = rtp::parse_rtp_header((*sent)->bytes);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->payload.size(), 160u);
    for (uint8_t code : header->payload) EXPECT_EQ(code, half);
    EXPECT_EQ((*sent)->destination, kPeer);
  }
}

// A mix needs both sessions. If each thread took its first argument first, one could hold a and
// wait for b while the other held b and waited for a. A deadlock shows as a test that never ends,
// not as a failed check.
TEST_F(JoinTest, MixesOfAPairInBothOrdersOnTwoThreadsDoNotDeadlock) {
  auto a = pcmu_call(1);
  auto b = pcmu_call(2);
  auto mix_many = [](session::SharedMediaSession& x, session::SharedMediaSession& y) {
    const std::vector<int16_t> mic(160, 0);
    std::vector<int16_t> speaker(160);
    for (int i = 0; i < 300; ++i)
      (void)local_conference::media_mix(x, y, mic, speaker, Instant::from_millis(30'000 + 20 * i));
  };
  // std::thread copies its arguments, so std::ref is needed to have both threads work on the same
  // two sessions.
  std::thread forward(mix_many, std::ref(*a), std::ref(*b));
  std::thread backward(mix_many, std::ref(*b), std::ref(*a));
  forward.join();
  backward.join();
  SUCCEED();
}

}  // namespace
}  // namespace tovrek::engine::testing
