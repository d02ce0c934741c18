// Calls' media from the engine's side, continued: the end of a joined call,
// the media socket's kept checks at the end of its last call, real-time text
// at media start and update, and the far end's ICE restarts in re-offers.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/engine/call_ice.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/engine/quality_report.hpp"
#include "tovrek-rtp/wire.hpp"
#include "tovrek/session/lite_checks.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/engine_fixture.hpp"
#include "tovrek/tests/negotiation_fixture.hpp"
#include "tovrek/tests/turn_relay_fixture.hpp"

namespace tovrek::engine::testing {

using session::CallEntry;
using session::Codec;
using session::IcePolicy;
using session::MediaEvent;
using session::MediaSession;
using session::SessionIce;

namespace {

namespace ev = ua::event;
using K = session::MediaError::Kind;

class CallMediaChanges : public EngineTest {
 protected:
  CallEntry& changes_entry(uint32_t call, const std::string& local, const std::string& remote) {
    CallEntry entry;
    entry.media_address = kLocal;
    entry.profile.codecs = {Codec::Pcmu};
    entry.local_description = *core::sdp::SdpLimits::default_parse(local);
    entry.remote_description = *core::sdp::SdpLimits::default_parse(remote);
    return engine.media.media_calls.insert_or_assign(call, std::move(entry)).first->second;
  }

  std::vector<MediaEvent> changes_events() {
    std::vector<MediaEvent> out;
    for (auto& e : engine.media.media_events) out.push_back(std::move(e.event));
    engine.media.media_events.clear();
    return out;
  }

  void end_call(uint32_t call) {
    ev::CallEnded ended;
    ended.call = call;
    stack::handle_call_event(engine, ua::Event{std::move(ended)}, agent, now);
  }
};

TEST_F(CallMediaChanges, TheEndOfAJoinedCallTellsItsPartner) {
  add_session(1);
  add_session(2);
  ASSERT_TRUE(engine.media.joins.join(1, 2, engine.media.media_sessions));
  engine.media.media_events.clear();
  end_call(1);
  EXPECT_FALSE(engine.media.joins.partner(2));
  ASSERT_FALSE(engine.media.media_events.empty());
  EXPECT_EQ(engine.media.media_events.front().call_id, 2u);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Unjoined>(engine.media.media_events.front().event.value));
  engine.media.media_events.clear();
  end_call(2);
  for (const auto& e : engine.media.media_events)
    EXPECT_FALSE(std::holds_alternative<MediaEvent::Unjoined>(e.event.value));
}

TEST_F(CallMediaChanges, ChecksKeptForAMediaSocketGoWithTheLastCallOnIt) {
  add_session(3);
  add_session(4);  // the same media address
  engine.network.early_checks[kLocal].push_back(EarlyCheck{Bytes{1, 2, 3}, now, kPeer});
  end_call(3);
  EXPECT_TRUE(engine.network.early_checks.contains(kLocal));
  end_call(4);
  EXPECT_FALSE(engine.network.early_checks.contains(kLocal));
}

// The audio section, then a text section of `text_lines`.
std::string with_text(const std::string& address, uint16_t text_port, const std::string& text_lines) {
  return description(address, address == "192.0.2.10" ? 4000 : 5000, "RTP/AVP 0\r\n") + "m=text " +
         std::to_string(text_port) + " RTP/AVP " + text_lines;
}

struct TextCase {
  const char* name;
  std::string ours;    // the text section's formats and lines
  uint16_t their_port;
  std::string theirs;
  bool text;           // a text stream runs
  bool may_send = false;
  bool redundancy = false;
  uint32_t cps = 0;
};

TEST_F(CallMediaChanges, TextRunsWhenBothEndsAgreeOnT140) {
  const std::string t140 = "98\r\na=rtpmap:98 t140/1000\r\n";
  const std::string red = "100 98\r\na=rtpmap:100 red/1000\r\na=fmtp:100 98/98/98\r\na=rtpmap:98 t140/1000\r\n";
  const std::vector<TextCase> cases{
      {"plain t140", t140, 5010, "96\r\na=rtpmap:96 t140/1000\r\na=fmtp:96 cps=20\r\n", true, true, false, 20},
      {"redundancy both ways", red, 5010, "101 97\r\na=rtpmap:101 red/1000\r\na=fmtp:101 97/97\r\na=rtpmap:97 t140/1000\r\n",
       true, true, true, 30},
      {"the far end only sends", t140, 5010, "96\r\na=rtpmap:96 t140/1000\r\na=sendonly\r\n", true, false},
      {"refused", t140, 0, "96\r\na=rtpmap:96 t140/1000\r\n", false},
      {"no t140 there", t140, 5010, "96\r\na=rtpmap:96 x-other/1000\r\n", false},
  };
  uint32_t call = 10;
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    changes_entry(call, with_text("192.0.2.10", 4010, c.ours), with_text("198.51.100.7", c.their_port, c.theirs));
    media_session_start(engine, call, now);
    MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(call));
    ASSERT_EQ(s->text_stream.state.has_value(), c.text);
    if (c.text) {
      ASSERT_TRUE(s->text_stream.params);
      EXPECT_EQ(s->text_stream.params->far_end, *SocketAddress::parse("198.51.100.7:5010"));
      EXPECT_EQ(s->text_stream.params->may_send, c.may_send);
      EXPECT_EQ(s->text_stream.params->sending.redundancy, c.redundancy);
      EXPECT_EQ(s->text_stream.params->sending.cps, c.cps ? c.cps : s->text_stream.params->sending.cps);
      EXPECT_EQ(s->text_stream.params->receiving.t140_payload_type, 98);
    }
    ++call;
  }
}

TEST_F(CallMediaChanges, AnUpdateMovesTheTextOrDropsIt) {
  const std::string t140 = "98\r\na=rtpmap:98 t140/1000\r\n";
  CallEntry& entry =
      changes_entry(20, with_text("192.0.2.10", 4010, t140), with_text("198.51.100.7", 5010, t140));
  media_session_start(engine, 20, now);
  const auto ssrc = MediaSession::lock(*engine.media.media_sessions.at(20))->text_stream.params->ssrc;
  entry.remote_description = *core::sdp::SdpLimits::default_parse(with_text("198.51.100.7", 5012, t140));
  media_session_start(engine, 20, now);
  {
    MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(20));
    ASSERT_TRUE(s->text_stream.state && s->text_stream.params);
    EXPECT_EQ(s->text_stream.params->far_end.port(), 5012);
    EXPECT_EQ(s->text_stream.params->ssrc, ssrc);  // the same stream, moved
  }
  entry.remote_description = *core::sdp::SdpLimits::default_parse(with_text("198.51.100.7", 0, t140));
  media_session_start(engine, 20, now);
  EXPECT_FALSE(MediaSession::lock(*engine.media.media_sessions.at(20))->text_stream.state);
}

std::string peer_ice(const std::string& ufrag, const std::string& pwd) {
  return "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=candidate:1 1 UDP 2130706431 198.51.100.7 5000 typ host\r\n";
}

TEST_F(CallMediaChanges, AReofferChangingBothCredentialsRestartsIceAndOneChangingOnlyTheUfragDoesNot) {
  const std::string before = description("198.51.100.7", 5000, "RTP/AVP 0\r\n" + peer_ice("peerUfrag", "peerPasswordThatIsLongEnough"));
  struct Case {
    const char* name;
    std::string ufrag, pwd;
    bool restarted;
  };
  for (const Case& c : std::vector<Case>{{"the same", "peerUfrag", "peerPasswordThatIsLongEnough", false},
                                         {"only the ufrag", "otherUfrag", "peerPasswordThatIsLongEnough", false},
                                         {"both", "otherUfrag", "otherPasswordThatIsLongEnough", true}}) {
    SCOPED_TRACE(c.name);
    CallEntry& entry = changes_entry(30, description("192.0.2.10", 4000, "RTP/AVP 0\r\n"), before);
    entry.ice = our_ice();
    const auto offer = parse_sdp(description("198.51.100.7", 5000, "RTP/AVP 0\r\n" + peer_ice(c.ufrag, c.pwd)));
    auto ice = ice_description_for_reoffer(engine, 30, IcePolicy::Offered, kLocal, std::nullopt,
                                           &*entry.remote_description, offer, now);
    ASSERT_TRUE(ice && *ice);
    EXPECT_EQ((*ice)->ufrag != our_ice().ufrag, c.restarted);
    EXPECT_EQ((*ice)->password.text() != our_ice().password.text(), c.restarted);
    EXPECT_EQ((*ice)->tie_breaker, our_ice().tie_breaker);
  }
  auto off = ice_description_for_reoffer(engine, 30, IcePolicy::Off, kLocal, std::nullopt, nullptr,
                                         parse_sdp(before), now);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

TEST_F(CallMediaChanges, AStoredRestartLetsTheRunningAgentTakeTheFarEndsNewCredentials) {
  const std::string ours = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "restart stored" : "no restart");
    const uint32_t call = stored ? 41 : 40;
    CallEntry& entry = changes_entry(call, description("192.0.2.10", 4000, ours),
                                     description("198.51.100.7", 5000, "RTP/AVP 0\r\na=rtcp-mux\r\n" + std::string(kPeerIce)));
    entry.ice = our_ice();
    entry.profile.ice_policy = IcePolicy::Offered;
    media_session_start(engine, call, now);
    ASSERT_TRUE(std::holds_alternative<SessionIce::Full>(
        MediaSession::lock(*engine.media.media_sessions.at(call))->ice.value));
    changes_events();
    if (stored) {
      auto restarted = ice_description_restart(*entry.ice, engine.media.media_entropy, std::nullopt);
      ASSERT_TRUE(restarted);
      ice_description_store(engine, call, std::move(*restarted));
      EXPECT_NE(engine.call_entry(call)->ice->ufrag, our_ice().ufrag);
    }
    engine.media.media_calls.at(call).remote_description = *core::sdp::SdpLimits::default_parse(description(
        "198.51.100.7", 5000, "RTP/AVP 0\r\na=rtcp-mux\r\n" + peer_ice("otherUfrag", "otherPasswordThatIsLongEnough")));
    media_session_start(engine, call, now);
    bool ice_failed = false;
    for (const auto& e : changes_events())
      if (const auto* f = std::get_if<MediaEvent::Failed>(&e.value)) ice_failed = ice_failed || f->error.kind == K::Ice;
    EXPECT_EQ(ice_failed, !stored);
  }
}

TEST_F(CallMediaChanges, ALiteEndAnswersTheChecksItHeldOnceItsRestartIsAgreed) {
  const std::string mux = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  struct Case {
    const char* name;
    Duration agreed_after;  // from the check's arrival
    bool answered;
  };
  uint32_t call = 60;
  for (const Case& c : std::vector<Case>{{"39 s later", Duration::from_secs(39), true},
                                         {"40 s later", Duration::from_secs(40), false}}) {
    SCOPED_TRACE(c.name);
    ++call;
    CallEntry& entry = changes_entry(call, description("192.0.2.10", 4000, mux),
                                     description("198.51.100.7", 5000, mux + std::string(kPeerIce)));
    session::IceDescription ours = our_ice();
    ours.lite = 1;
    ours.controlled = 1;
    entry.ice = ours;
    entry.profile.ice_policy = IcePolicy::Lite;
    media_session_start(engine, call, now);
    changes_events();
    auto restarted = ice_description_restart(*entry.ice, engine.media.media_entropy, std::nullopt);
    ASSERT_TRUE(restarted);
    const auto next = nat::IceCredentials::parse_local(restarted->ufrag, restarted->password.text());
    ASSERT_TRUE(next);
    {
      // This end offered the restart; the far end checks before the answer is applied.
      MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(call));
      auto* lite = std::get_if<SessionIce::Lite>(&s->ice.value);
      ASSERT_NE(lite, nullptr);
      session::lite_set_next_credentials(*lite, *next);
      Bytes check = *nat::build_check_request(nat::TransactionId{7}, *next, "peerUfrag", 100, true, true, 77);
      EXPECT_EQ(session::media_receive(*s, check, kPeer, now).kind, session::ReceiveOutcome::Kind::TakenByIce);
      EXPECT_TRUE(lite->answers.empty());
    }
    engine.media.media_calls.at(call).ice = std::move(*restarted);
    media_session_start(engine, call, now + c.agreed_after);
    MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(call));
    const auto& lite = std::get<SessionIce::Lite>(s->ice.value);
    EXPECT_EQ(lite.responder->credentials(), *next);
    EXPECT_TRUE(lite.held.empty());
    EXPECT_EQ(lite.answers.size(), c.answered ? 1u : 0u);
    bool path_chosen = false;
    while (auto e = s->events.pop()) path_chosen = path_chosen || std::holds_alternative<MediaEvent::PathChosen>(e->value);
    EXPECT_EQ(path_chosen, c.answered);
  }
}

TEST_F(CallMediaChanges, AChangeThatFailedForGoodLetsTheAgentForgetTheFarEndsCredentials) {
  const std::string mux = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  struct Case {
    const char* name;
    std::optional<Duration> retry_in;
    bool ice_failed;  // the far end's next credentials are refused by the agent
  };
  uint32_t call = 50;
  for (const Case& c : std::vector<Case>{{"retried", Duration::from_millis(2000), true}, {"for good", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    ++call;
    CallEntry& entry = changes_entry(call, description("192.0.2.10", 4000, mux),
                                     description("198.51.100.7", 5000, mux + std::string(kPeerIce)));
    entry.ice = our_ice();
    entry.profile.ice_policy = IcePolicy::Offered;
    media_session_start(engine, call, now);
    ASSERT_TRUE(std::holds_alternative<SessionIce::Full>(
        MediaSession::lock(*engine.media.media_sessions.at(call))->ice.value));
    changes_events();
    ev::SessionChangeFailed failed;
    failed.call = call;
    failed.retry_in = c.retry_in;
    stack::handle_call_event(engine, ua::Event{std::move(failed)}, agent, now);
    engine.media.media_calls.at(call).remote_description = *core::sdp::SdpLimits::default_parse(
        description("198.51.100.7", 5000, mux + peer_ice("otherUfrag", "otherPasswordThatIsLongEnough")));
    media_session_start(engine, call, now);
    bool ice_failed = false;
    for (const auto& e : changes_events())
      if (const auto* f = std::get_if<MediaEvent::Failed>(&e.value)) ice_failed = ice_failed || f->error.kind == K::Ice;
    EXPECT_EQ(ice_failed, c.ice_failed);
  }
}

TEST_F(CallMediaChanges, ABranchWithoutARelayToShareGetsNoPlan) {
  CallEntry& entry = changes_entry(50, description("192.0.2.10", 4000, "RTP/AVP 0\r\n"),
                                   description("198.51.100.7", 5000, "RTP/AVP 0\r\n"));
  entry.ice = our_ice();
  stack::handle_call_event(engine, ua::Event{ev::CallForked{50, 51}}, agent, now);
  ASSERT_NE(engine.call_entry(51), nullptr);
  EXPECT_FALSE(engine.media.ice_plans.contains(51));
  auto plan = ice_agent_with_shared_relay(engine, 51, now);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(*plan);
}

TEST_F(CallMediaChanges, ABranchRelaysThroughTheTurnClientOfTheCallItForkedFrom) {
  // The placed call's agent holds a relay allocated over TCP.
  auto handoff = allocated_stream_relay(*SocketAddress::parse("198.51.100.9:3478"), kLocal,
                                        engine.media.media_entropy, now);
  ASSERT_TRUE(handoff);
  auto placed = session::ice_agent_create(our_ice(), kLocal, std::nullopt, now);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(placed->agent.add_relay_shared(placed->stream, 1, kLocal, handoff->server, std::move(handoff->client), now));
  engine.media.call_relays[70] = placed->agent.relay_clients().front();

  CallEntry& entry = changes_entry(70, description("192.0.2.10", 4000, "RTP/AVP 0\r\n"),
                                   description("198.51.100.7", 5000, "RTP/AVP 0\r\n"));
  entry.ice = our_ice();
  stack::handle_call_event(engine, ua::Event{ev::CallForked{70, 71}}, agent, now);
  stack::handle_call_event(engine, ua::Event{ev::CallForked{71, 72}}, agent, now);
  for (const uint32_t branch : {71u, 72u}) {
    SCOPED_TRACE(branch);
    ASSERT_TRUE(engine.media.ice_plans.contains(branch));
    const auto* full = std::get_if<session::IcePlan::Full>(&engine.media.ice_plans.at(branch).value);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(full->agent->relay_clients().size(), 1u);
    EXPECT_EQ(full->agent->relay_clients().front(), engine.media.call_relays.at(70));
    EXPECT_EQ(full->relay_local, kLocal);
    EXPECT_EQ(full->credentials.ufrag, our_ice().ufrag);
  }
}

TEST_F(CallMediaChanges, AnOpusCallsQualityReportHasNoRFactorOrMos) {
  const std::string opus = "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n";
  CallEntry& entry =
      changes_entry(60, description("192.0.2.10", 4000, opus), description("198.51.100.7", 5000, opus));
  entry.profile.codecs = {Codec::Opus};
  media_session_start(engine, 60, now);
  ASSERT_TRUE(engine.media.media_sessions.contains(60));
  MediaSession::Guard s = MediaSession::lock(*engine.media.media_sessions.at(60));
  ASSERT_EQ(s->codec.codec(), Codec::Opus);
  const std::vector<uint8_t> payload{0xF8, 0xFF, 0xFE};
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    rtp::RtpPacket packet;
    packet.payload = payload;
    packet.payload_type = 111;
    packet.sequence = seq;
    packet.timestamp = 960u * seq;
    packet.ssrc = 0x0905;
    Bytes wire(12 + payload.size(), 0);
    ASSERT_TRUE(rtp::write_rtp_packet(packet, wire));
    session::media_receive(*s, wire, kPeer, now + Duration::from_millis(20 * seq));
  }
  auto report = call_quality_report(*s, now + Duration::from_secs(1));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload_description, "opus");
  EXPECT_EQ(report->sample_rate, 48000u);
  EXPECT_FALSE(report->local.r_factor);
  EXPECT_FALSE(report->local.ext_r_factor);
  EXPECT_FALSE(report->local.mos_lq);
  EXPECT_FALSE(report->local.mos_cq);
}

}  // namespace
}  // namespace tovrek::engine::testing
