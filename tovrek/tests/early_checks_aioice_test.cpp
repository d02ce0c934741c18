// aioice, an independent ICE agent, as the far end of a call whose checks
// reach our socket before the call's media session exists: they are kept,
// answered once the session is made, and ICE chooses a path. Each agent runs
// in a network namespace of its own, on a veth link, in real time.
#include <chrono>
#include <set>
#include <string>

#include "tovrek-nat/stun/message.hpp"
#include "tovrek/engine/stun_path.hpp"
#include "tovrek/tests/aioice_call_fixture.hpp"

namespace tovrek::engine {
namespace {

using nat::test::AioicePeer;

// The key that ties the call record, the ICE plan and the media session together in the engine's
// maps; the three must agree for the session to find its agent.
constexpr uint32_t kAioiceCall = 1;

class EarlyChecksAioice : public testing::AioiceCallTest {};

// Runs in three stages: place the call without a session, let checks pile up, then create the
// session and drive both ends until ICE settles. The test does the engine's socket work by hand,
// so nothing is sent or received except in the loops below.
TEST_F(EarlyChecksAioice, ChecksBeforeTheSessionAreAnsweredOnceItExistsAndAPathIsChosen) {
  const nat::test::UdpSocket& socket = *socket_;
  const SocketAddress local = local_;

  // The call as placing it leaves it: its record with our credentials, and
  // its agent prepared, controlled by the far end.
  session::CallEntry entry;
  entry.media_address = local;
  entry.random = session::CallRandomValues{1, 0x11223344, 1000, 2000, 0};
  session::IceDescription ice = testing::our_ice();
  // Set on the description before the agent is built from it, so that our agent takes the
  // controlled role and leaves the choice of path to aioice.
  ice.controlled = 1;
  entry.ice = ice;
  engine.media.media_calls.insert_or_assign(kAioiceCall, entry);
  auto built = session::ice_agent_for_session(ice, local, engine.media.media_entropy, clock());
  ASSERT_TRUE(built);
  auto& full = std::get<session::SessionIce::Full>(built->value);
  // Taken before the agent is moved into the plan below, after which full.agent no longer holds
  // it; the candidates are still needed for the lines told to the peer.
  const std::vector<nat::SdpCandidate> our_candidates = full.agent->local_candidates(full.stream);
  ASSERT_FALSE(our_candidates.empty());
  engine.media.ice_plans.emplace(kAioiceCall,
                                 session::IcePlan{session::IcePlan::Full{
                                     std::move(full.agent), std::move(full.generator), full.stream,
                                     nat::IceCredentials::make(ice.ufrag, ice.password.span()), std::nullopt}});

  // The peer is started and its credentials and candidates gathered before it is told ours, since
  // they go into the remote description built later.
  AioicePeer peer(theirs_, true);
  ASSERT_TRUE(peer.running());
  Gathered far;
  ASSERT_NO_FATAL_FAILURE(gather(peer, far));
  const std::string& ufrag = far.ufrag;
  const std::string& pwd = far.pwd;
  const std::string& candidates = far.candidates;
  const nat::SdpCandidate* first = &far.first;
  peer.say("ufrag " + ice.ufrag);
  peer.say("pwd " + std::string(as_text(ice.password.span())));
  for (const nat::SdpCandidate& c : our_candidates) peer.say("cand " + *nat::write_candidate_line(c).value);
  // Closes the list of our candidates. The credentials sent above must be those in the call
  // record, or the peer's checks would not match the agent made from it.
  peer.say("end");

  // Its checks arrive while the call has no session: kept, not answered.
  std::set<nat::TransactionId> kept;
  // One kept check is enough to go on; the ten seconds only bound the wait if aioice sends
  // nothing.
  const auto checks_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kept.empty() && std::chrono::steady_clock::now() < checks_until) {
    auto got = socket.receive(20);
    if (!got) continue;
    ASSERT_TRUE(engine.receive_stun(local, got->second, got->first, clock()));
    // Parsed again here only to note the transaction ID, by which a later response can be matched
    // to this very request.
    auto m = nat::StunMessage::parse_whole(got->first);
    ASSERT_TRUE(m && m->stun_class() == nat::StunClass::Request);
    kept.insert(m->transaction_id());
  }
  ASSERT_FALSE(kept.empty()) << "no check from aioice";
  // Early checks are filed under the local socket address, not under the call, as no session
  // exists yet to own them.
  ASSERT_FALSE(engine.network.early_checks[local].empty());
  EXPECT_FALSE(engine.poll_stun()) << "nothing answers before the session";

  // The answer settles: the session is made and takes the kept checks.
  const std::string media = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  // The descriptions are made only now because the remote one carries the ufrag, password and
  // candidates that aioice reported at run time.
  auto our_sdp = core::sdp::SdpLimits::default_parse(testing::description("192.0.2.1", local.port(), media));
  auto their_sdp = core::sdp::SdpLimits::default_parse(testing::description(
      to_string(first->address.ip()), first->address.port(),
      media + "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n" + candidates));
  ASSERT_TRUE(our_sdp && their_sdp);
  auto negotiated = core::sdp::MediaDescription::negotiated(*our_sdp, *their_sdp, 0);
  ASSERT_TRUE(negotiated && *negotiated);
  session::CallEntry& record = engine.media.media_calls.at(kAioiceCall);
  record.local_description = *our_sdp;
  record.remote_description = *their_sdp;
  // The record must already hold both descriptions, and the plan must be in place, before the
  // session is created from them.
  session::media_session_create(engine.media, kAioiceCall, **negotiated, {}, {}, clock(), std::nullopt);
  ASSERT_TRUE(engine.media.media_sessions.contains(kAioiceCall)) << "the session was not made";
  // Hands the kept checks to the new session and removes the entry for this address, which the
  // next line confirms. It has to follow creation, since there is no session to take them before.
  engine.take_early_checks(kAioiceCall, clock());
  EXPECT_FALSE(engine.network.early_checks.contains(local));

  std::set<nat::TransactionId> answered;
  bool connected = false;
  bool path_chosen = false;
  // Both ends must finish: our session reports PathChosen and aioice prints connected. They can
  // come in either order, so the loop runs until both are seen or twenty seconds pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  session::SharedMediaSession& shared = *engine.media.media_sessions.at(kAioiceCall);
  while (std::chrono::steady_clock::now() < until && !(connected && path_chosen)) {
    {
      // The guard lasts for this block only, so the session is unlocked again before the engine
      // handles received packets and timeouts below.
      session::MediaSession::Guard s = session::MediaSession::lock(shared);
      while (auto out = session::media_poll_transmit(*s, clock())) {
        // aioice may send further checks after the session exists, and those get success responses
        // too. Only a response whose transaction ID was noted earlier proves that a kept check was
        // answered.
        if (auto m = nat::StunMessage::parse_whole(out->payload);
            m && m->stun_class() == nat::StunClass::SuccessResponse && kept.contains(m->transaction_id()))
          answered.insert(m->transaction_id());
        socket.send_to(out->payload, out->destination);
      }
      while (auto e = s->events.pop())
        if (std::holds_alternative<session::MediaEvent::PathChosen>(e->value)) path_chosen = true;
    }
    if (auto got = socket.receive(10)) (void)engine.receive_stun(local, got->second, got->first, clock());
    // Retransmissions and pacing depend on the engine's timers, so a deadline that has come due is
    // served on each round, even when no packet arrived.
    if (auto due = engine.next_deadline(); due && *due <= clock()) engine.handle_timeout(clock());
    while (auto line = peer.line_now()) {
      // rfind with position 0 returns 0 only when the line starts with "failed", so this stops the
      // test at once instead of waiting out the twenty seconds.
      ASSERT_NE(line->rfind("failed", 0), 0u) << "aioice: " << *line;
      if (*line == "connected") connected = true;
    }
  }
  EXPECT_FALSE(answered.empty()) << "no kept check was answered";
  EXPECT_TRUE(path_chosen) << "the call reported no PathChosen";
  EXPECT_TRUE(connected) << "aioice did not complete";
}

}  // namespace
}  // namespace tovrek::engine
