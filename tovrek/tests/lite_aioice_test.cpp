// aioice, an independent full ICE agent, controlling a call whose end is
// lite and has just offered a restart: its checks under the new credentials
// come before this end has agreed them, are held, and are answered once the
// answer installs the credentials; aioice then nominates and completes. Each
// end runs in a network namespace of its own, on a veth link, in real time.
#include <chrono>
#include <set>
#include <string>

#include "tovrek-nat/stun/message.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/tests/aioice_call_fixture.hpp"

namespace tovrek::engine {

using session::MediaSession;

namespace {

using nat::test::AioicePeer;

constexpr uint32_t kLiteCall = 1;

class LiteAioice : public testing::AioiceCallTest {};

TEST_F(LiteAioice, ChecksUnderAnOfferedRestartAreHeldAndAnsweredOnceItIsAgreed) {
  AioicePeer peer(theirs_, true);
  ASSERT_TRUE(peer.running());
  Gathered far;
  ASSERT_NO_FATAL_FAILURE(gather(peer, far));
  const nat::SdpCandidate* first = &far.first;

  // The running call, answering on its socket under its first credentials.
  const std::string media = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  auto our_sdp = core::sdp::SdpLimits::default_parse(testing::description("192.0.2.1", local_.port(), media));
  auto their_sdp = core::sdp::SdpLimits::default_parse(
      testing::description(to_string(first->address.ip()), first->address.port(), media));
  ASSERT_TRUE(our_sdp && their_sdp);
  auto negotiated = core::sdp::MediaDescription::negotiated(*our_sdp, *their_sdp, 0);
  ASSERT_TRUE(negotiated && *negotiated);
  session::CallEntry entry;
  entry.media_address = local_;
  entry.random = session::CallRandomValues{1, 0x11223344, 1000, 2000, 0};
  entry.local_description = *our_sdp;
  entry.remote_description = *their_sdp;
  engine.media.media_calls.insert_or_assign(kLiteCall, entry);
  session::media_session_create(engine.media, kLiteCall, **negotiated, {}, {}, clock(), std::nullopt);
  ASSERT_TRUE(engine.media.media_sessions.contains(kLiteCall));
  session::SharedMediaSession& shared = *engine.media.media_sessions.at(kLiteCall);
  const auto before = *nat::IceCredentials::parse_local("Frst", "firstpasswordfirstpassw");
  const auto offered = *nat::IceCredentials::parse_local("ReSt", "restartpasswordrestartp");
  {
    MediaSession::Guard s = MediaSession::lock(shared);
    s->route.local_address = local_;
    s->ice = session::lite_session_ice(std::make_unique<nat::IceLite>(before, 42, nat::IceRole::Controlled), local_);
    session::lite_set_next_credentials(std::get<session::SessionIce::Lite>(s->ice.value), offered);
  }

  // The far end has the re-offer and checks with what it carried.
  peer.say("ufrag " + offered.ufrag);
  peer.say("pwd " + std::string(as_text(offered.pwd.span())));
  peer.say("cand 1 1 UDP 2130706431 " + to_string(local_.ip()) + " " + std::to_string(local_.port()) + " typ host");
  peer.say("end");

  const auto exchange = [&](session::SharedMediaSession& session, std::set<nat::TransactionId>* answered,
                            bool* path_chosen) {
    MediaSession::Guard s = MediaSession::lock(session);
    while (auto out = session::media_poll_transmit(*s, clock())) {
      if (auto m = nat::StunMessage::parse_whole(out->payload); m && answered) answered->insert(m->transaction_id());
      socket_->send_to(out->payload, out->destination);
    }
    while (auto e = s->events.pop())
      if (path_chosen && std::holds_alternative<session::MediaEvent::PathChosen>(e->value)) *path_chosen = true;
  };
  const auto receive = [&](int wait_ms) {
    auto got = socket_->receive(wait_ms);
    if (!got) return std::optional<nat::TransactionId>{};
    MediaSession::Guard s = MediaSession::lock(shared);
    auto m = nat::StunMessage::parse_whole(got->first);
    (void)session::media_receive(*s, got->first, got->second, clock());
    return m ? std::optional<nat::TransactionId>(m->transaction_id()) : std::nullopt;
  };

  // Held, not answered, while the answer is on its way.
  std::set<nat::TransactionId> held;
  std::set<nat::TransactionId> sent;
  const auto hold_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < hold_until) {
    if (auto id = receive(20)) held.insert(*id);
    exchange(shared, &sent, nullptr);
  }
  ASSERT_FALSE(held.empty()) << "no check from aioice";
  EXPECT_TRUE(sent.empty()) << "a check under credentials not yet agreed was answered";
  {
    MediaSession::Guard s = MediaSession::lock(shared);
    EXPECT_FALSE(std::get<session::SessionIce::Lite>(s->ice.value).held.empty());
    // The answer agrees the restart.
    session::lite_install_credentials(*s, offered, clock());
  }

  bool connected = false;
  bool path_chosen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && !(connected && path_chosen)) {
    exchange(shared, &sent, &path_chosen);
    (void)receive(10);
    while (auto line = peer.line_now()) {
      ASSERT_NE(line->rfind("failed", 0), 0u) << "aioice: " << *line;
      if (*line == "connected") connected = true;
    }
  }
  bool held_answered = false;
  for (const auto& id : held) held_answered = held_answered || sent.contains(id);
  EXPECT_TRUE(held_answered) << "no held check was answered";
  EXPECT_TRUE(path_chosen) << "the call reported no PathChosen";
  EXPECT_TRUE(connected) << "aioice did not complete";
}

}  // namespace
}  // namespace tovrek::engine
