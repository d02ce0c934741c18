// A lite end's session: the far end's checks answered into a bounded queue,
// checks under this end's next credentials held until those are installed,
// and the pair the far end nominates reported once.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/tests/media_flow_fixture.hpp"

namespace tovrek::engine::testing {

using session::lite_set_next_credentials;

namespace {

using OK = session::ReceiveOutcome::Kind;

const nat::IceCredentials kOurs = *nat::IceCredentials::parse_local("LiTe", "litepasswordlitepassword");
const nat::IceCredentials kNext = *nat::IceCredentials::parse_local("NeXt", "nextpasswordnextpassword");
const nat::IceCredentials kOther = *nat::IceCredentials::parse_local("OtHr", "otherpasswordotherpasswo");
// Our fragment signed with a password we never gave out.
const nat::IceCredentials kForged = *nat::IceCredentials::parse_local("LiTe", "forgedpasswordforgedpas");
const SocketAddress kLiteLocal = *SocketAddress::parse("203.0.113.5:4000");

class LiteSessionTest : public MediaFlowTest {
 protected:
  session::MediaSession& start_lite() {
    session::MediaSession& s = start("0");
    fresh_responder();
    return s;
  }
  void fresh_responder() {
    media_session().ice =
        session::lite_session_ice(std::make_unique<nat::IceLite>(kOurs, 5, nat::IceRole::Controlled), kLiteLocal);
  }
  session::SessionIce::Lite& lite() { return std::get<session::SessionIce::Lite>(media_session().ice.value); }

  // The controlling far end's check to `to`; `n` tells transactions apart.
  static Bytes check_to(const nat::IceCredentials& to, bool nominate, uint32_t n) {
    nat::TransactionId id{};
    store_be32(id.data() + 8, n);
    return *nat::build_check_request(id, to, "PeeR", 100, nominate, true, 77);
  }
  OK receive_at(Bytes datagram, Instant at) {
    return session::media_receive(media_session(), datagram, kPeer, at).kind;
  }

  static nat::StunClass class_of(ByteSpan answer) {
    auto m = nat::StunMessage::parse_whole(answer);
    EXPECT_TRUE(m);
    return m ? m->stun_class() : nat::StunClass::Request;
  }
};

TEST_F(LiteSessionTest, AnswersWaitUpTo256AndErrorAnswersOnlyUpTo128) {
  start_lite();
  // Refusals first: only 128 of them may wait.
  for (uint32_t i = 0; i < 130; ++i) EXPECT_EQ(take(check_to(kForged, false, i)), OK::TakenByIce);
  EXPECT_EQ(lite().answers.size(), 128u);
  EXPECT_EQ(lite().dropped, 2u);
  // Successes fill the queue up to 256, however many refusals wait.
  for (uint32_t i = 0; i < 130; ++i) EXPECT_EQ(take(check_to(kOurs, false, 1000 + i)), OK::TakenByIce);
  EXPECT_EQ(lite().answers.size(), 256u);
  EXPECT_EQ(lite().dropped, 4u);
  EXPECT_EQ(take(check_to(kForged, false, 2000)), OK::TakenByIce);
  EXPECT_EQ(lite().dropped, 5u);

  // They leave in order, each to where its check came from; then nothing,
  // with no pair nominated.
  for (size_t i = 0; i < 256; ++i) {
    auto sent = session::media_poll_transmit(media_session(), now_);
    ASSERT_TRUE(sent) << i;
    EXPECT_EQ(sent->destination, kPeer);
    EXPECT_EQ(class_of(sent->payload),
              i < 128 ? nat::StunClass::ErrorResponse : nat::StunClass::SuccessResponse) << i;
  }
  EXPECT_FALSE(session::media_poll_transmit(media_session(), now_));
}

TEST_F(LiteSessionTest, ANominationIsReportedOnceAndTheOldPairKeptBesideTheNew) {
  start_lite();
  const SocketAddress moved = *SocketAddress::parse("198.51.100.8:5002");
  EXPECT_EQ(take(check_to(kOurs, false, 1)), OK::TakenByIce);
  EXPECT_EQ(lite().answered, 1u);
  EXPECT_EQ(take(check_to(kOurs, true, 2)), OK::TakenByIce);
  EXPECT_EQ(lite().chosen, (nat::LiteNomination{1, kLiteLocal, kPeer}));
  EXPECT_EQ(lite().answered, 0u);  // counted afresh for the new pair
  EXPECT_EQ(take(check_to(kOurs, true, 3)), OK::TakenByIce);
  Bytes elsewhere = check_to(kOurs, true, 4);
  EXPECT_EQ(session::media_receive(media_session(), elsewhere, moved, now_).kind, OK::TakenByIce);
  EXPECT_EQ(lite().chosen, (nat::LiteNomination{1, kLiteLocal, moved}));
  EXPECT_EQ(lite().previous, (nat::LiteNomination{1, kLiteLocal, kPeer}));
  std::vector<SocketAddress> paths;
  for (const session::MediaEvent& e : drain_events())
    if (const auto* chosen = std::get_if<session::MediaEvent::PathChosen>(&e.value)) paths.push_back(chosen->remote);
  EXPECT_EQ(paths, (std::vector<SocketAddress>{kPeer, moved}));
}

TEST_F(LiteSessionTest, ChecksUnderTheNextCredentialsWaitForThemAndAreAnsweredWhileYoung) {
  struct Case {
    const char* what;
    Duration age;  // when the credentials are installed, after the check came
    const nat::IceCredentials* installed;
    bool answered;
  };
  const std::vector<Case> cases{
      {"39 s after the check", Duration::from_secs(39), &kNext, true},
      {"40 s after the check", Duration::from_secs(40), &kNext, false},
      {"other credentials installed", Duration::from_secs(1), &kOther, false},
  };
  start_lite();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_responder();
    lite_set_next_credentials(lite(), kNext);
    const Instant arrival = now_;
    EXPECT_EQ(receive_at(check_to(kNext, true, 1), arrival), OK::TakenByIce);
    EXPECT_TRUE(lite().answers.empty());
    ASSERT_EQ(lite().held.size(), 1u);
    // The current credentials are still answered meanwhile.
    EXPECT_EQ(receive_at(check_to(kOurs, false, 2), arrival), OK::TakenByIce);
    ASSERT_EQ(lite().answers.size(), 1u);
    lite().answers.clear();

    session::lite_install_credentials(media_session(), *c.installed, arrival + c.age);
    EXPECT_EQ(lite().responder->credentials(), *c.installed);
    EXPECT_TRUE(lite().held.empty());
    ASSERT_EQ(lite().answers.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    EXPECT_EQ(class_of(lite().answers.front().bytes), nat::StunClass::SuccessResponse);
    EXPECT_FALSE(lite().next_credentials);
    EXPECT_EQ(lite().responder->component(1), (nat::LiteNomination{1, kLiteLocal, kPeer}));
  }
}

TEST_F(LiteSessionTest, At32HeldChecksTheOldestGoesAndWithdrawnCredentialsDropThemAll) {
  start_lite();
  lite_set_next_credentials(lite(), kNext);
  for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(take(check_to(kNext, false, i)), OK::TakenByIce);
  ASSERT_EQ(lite().held.size(), 32u);
  EXPECT_EQ(lite().held.front().bytes, check_to(kNext, false, 1));
  lite_set_next_credentials(lite(), std::nullopt);
  EXPECT_TRUE(lite().held.empty());
  // Without a next set, a check under it is refused at once.
  EXPECT_EQ(take(check_to(kNext, false, 40)), OK::TakenByIce);
  ASSERT_EQ(lite().answers.size(), 1u);
  EXPECT_EQ(class_of(lite().answers.front().bytes), nat::StunClass::ErrorResponse);
}

}  // namespace
}  // namespace tovrek::engine::testing
