/*
 * Checks what media_session_create makes of a negotiated call: a new session, a session rebuilt
 * around another codec, or a failure. A creation test sets up the fixture's entry, negotiates two
 * SDP texts, which copies that entry into the tables, and runs the creation. It then reads the
 * queued event and the session filed under kCall. Settings on entry therefore count only when made
 * before the negotiation. outcome() and failure() expect exactly one queued event and take it off,
 * so a test that creates twice has to consume the first event before looking at the second.
 */
#include "session_fixture.hpp"
#include "tovrek/tests/dtls_fixture.hpp"
#include "tovrek-audio/stack_link.hpp"
#include "tovrek/session/packet_scratch.hpp"

namespace tovrek::engine::testing {

using session::Codec;
using session::IcePolicy;
using session::MediaEvent;
using session::MediaSession;
using session::NegotiatedStream;
using session::SessionIce;
using session::accepted_payload_types;
using session::media_session_create;

namespace {

TEST_F(SessionTest, NoCallEntryBuildsNothing) {
  NegotiatedStream n = pcmu();
  // pcmu() has just installed the entry as part of negotiating, so it is removed after that call
  // and before create().
  tables.media_calls.clear();
  create(n);
  EXPECT_EQ(session(), nullptr);
  EXPECT_TRUE(tables.media_events.empty());
}

TEST_F(SessionTest, PcmuCallStartsWithItsStreamSettings) {
  create(pcmu());
  MediaEvent e = outcome();
  auto* started = std::get_if<MediaEvent::Started>(&e.value);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->codec, Codec::Pcmu);
  EXPECT_EQ(started->direction, session::Direction::SendRecv);

  ASSERT_NE(session(), nullptr);
  // The guard holds the session's lock until the end of the test, so the checks below see one
  // consistent state.
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_FALSE(s.was_poisoned());
  EXPECT_EQ(s->cname, "tovrek@192.0.2.10");
  EXPECT_EQ(s->rtp.cname(), "tovrek@192.0.2.10");
  // 160 ticks are 20 ms at PCMU's 8000 Hz clock. PCMU takes one byte per sample, so the room for
  // an encoded frame is 160 as well.
  EXPECT_EQ(s->frame_ticks, 160u);
  EXPECT_EQ(s->frame_room, 160u);
  EXPECT_EQ(session::packet_scratch().rtp.size(), 1500u);
  EXPECT_EQ(s->rtp.playout().frame_duration(), 160u);
  EXPECT_EQ(s->rtp.playout().capacity(), 100u);
  EXPECT_EQ(s->rtp.playout().min_depth(), 1u);
  EXPECT_EQ(s->rtp.playout().target(), 2u);
  EXPECT_EQ(s->rtp.playout().max_depth(), 25u);
  // The SSRC and the first sequence number come from the fixed CallRandomValues the fixture puts
  // into the entry, which is why they can be compared exactly.
  EXPECT_EQ(s->rtp.send_state().local_ssrc, 0x11223344u);
  EXPECT_EQ(s->rtp.send_state().sequence, 2000u);
  EXPECT_EQ(s->rtp.remote(), kPeer);
  // More is accepted than the SDP lists: only 0 and 101 were negotiated, while 8 (PCMA) and 13
  // (comfort noise) come along with PCMU.
  for (uint8_t pt : {0, 8, 13, 101}) EXPECT_TRUE(s->rtp.payload_types().contains(pt)) << int(pt);
  for (uint8_t pt : {9, 18, 96}) EXPECT_FALSE(s->rtp.payload_types().contains(pt)) << int(pt);
  ASSERT_TRUE(s->detectors.dtmf_receiver);
  EXPECT_EQ(s->detectors.dtmf_receiver->payload_type(), 101);
  EXPECT_TRUE(std::holds_alternative<SessionIce::None>(s->ice.value));
  EXPECT_EQ(s->timers.started_at, created_at);
  EXPECT_EQ(s->timers.last_received_at, created_at);
  EXPECT_EQ(s->sending.opus_loss_percent, 5u);
  EXPECT_EQ(s->keying.keying_kind, 0xff);
  EXPECT_FALSE(s->ended);
}

TEST_F(SessionTest, PayloadTypesOfOtherCodecs) {
  NegotiatedStream g722 =
      negotiate(description("192.0.2.10", 4000, "RTP/AVP 9\r\n"), description("198.51.100.7", 5000, "RTP/AVP 9\r\n"));
  auto set = accepted_payload_types(g722);
  // Comfort noise, 13, is accepted beside G.722 too, but the G.711 numbers 0 and 8 are not.
  EXPECT_TRUE(set.contains(9));
  EXPECT_TRUE(set.contains(13));
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.contains(8));
  NegotiatedStream pcma =
      negotiate(description("192.0.2.10", 4000, "RTP/AVP 8\r\n"), description("198.51.100.7", 5000, "RTP/AVP 8\r\n"));
  // The two G.711 laws admit each other: here only 8 was negotiated and 0 is accepted, the reverse
  // of the PCMU call above.
  EXPECT_TRUE(accepted_payload_types(pcma).contains(0));
}

// The peer sends with our numbers; an answer that renumbers the codec must not
// leave every packet refused.
TEST_F(SessionTest, AcceptsOurPayloadNumberWhenThePeerRenumbers) {
  NegotiatedStream n = negotiate(description("192.0.2.10", 4000, "RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"),
                                 description("198.51.100.7", 5000, "RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n"));
  // A payload number in SDP says what its author wants to receive, so 111 is the one the peer
  // should send. The peer's own 96 is accepted beside it.
  auto set = accepted_payload_types(n);
  EXPECT_TRUE(set.contains(111));
  EXPECT_TRUE(set.contains(96));
}

TEST_F(SessionTest, CnameIsTheConfiguredOneOrTheMediaAddress) {
  session::CallEntry e;
  e.media_address = *SocketAddress::parse("[2001:db8::1]:4000");
  // Only the address goes into the name: the port and the IPv6 brackets of [2001:db8::1]:4000 are
  // dropped.
  EXPECT_EQ(session::call_cname(e), "tovrek@2001:db8::1");
  e.cname = "alice@example.com";
  EXPECT_EQ(session::call_cname(e), "alice@example.com");
}

TEST_F(SessionTest, RenderDelayOfHalfASecondAtMost) {
  entry.render_delay = Duration::from_millis(500);
  create(pcmu());
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Started>(outcome().value));
  EXPECT_EQ(MediaSession::lock(*session())->render_delay, Duration::from_millis(500));

  // Without this the second create() would find the first session and rebuild it, and the check
  // for no session at the end could not hold.
  tables.media_sessions.clear();
  // One nanosecond over the limit is already refused. The message gives whole milliseconds, so the
  // refused delay also reads as 500 ms.
  entry.render_delay = Duration::from_parts(0, 500'000'001);
  create(pcmu());
  EXPECT_EQ(failure(), "a render-to-capture delay of 500 ms; this build keeps 500 ms of history");
  EXPECT_EQ(session(), nullptr);
}

TEST_F(SessionTest, AnUnknownCodecFailsWithItsNameAndNumber) {
  // Both ends list speex, so the negotiation itself succeeds and the refusal comes from the
  // creation.
  create(negotiate(description("192.0.2.10", 4000, "RTP/AVP 97\r\na=rtpmap:97 speex/8000\r\n"),
                   description("198.51.100.7", 5000, "RTP/AVP 97\r\na=rtpmap:97 speex/8000\r\n")));
  EXPECT_EQ(failure(), "the answer settled on speex, payload type 97, which this build cannot decode");
  EXPECT_EQ(session(), nullptr);
}

TEST_F(SessionTest, OpusAtAFrameLengthItDoesNotCut) {
  // Set before opus() runs, because negotiating copies the entry. Opus has frames of 20 and 40 ms
  // but none of 30 ms.
  entry.frame_ms = 30;
  create(opus());
  EXPECT_EQ(failure(), "codec: 30000 us is not a frame duration Opus cuts");
}

TEST_F(SessionTest, IceCases) {
  const std::string ours = description("192.0.2.10", 4000, "RTP/AVP 0\r\na=rtcp-mux\r\n");
  // One row of the table. expected is compared with failure(), which returns either the event's
  // name or the failure's sentence. ice_kind is the index of the variant in SessionIce and is
  // looked at only for rows that start.
  struct Case {
    std::string name;
    IcePolicy policy;
    bool our_ice;
    std::string peer_lines;
    std::string expected;  // event name, or the failure's sentence
    size_t ice_kind;       // SessionIce's variant: none, full, lite
    bool we_are_lite = false;
    std::string peer_session_lines = "";
  };
  const std::string ice = std::string(kPeerIce);
  const std::vector<Case> cases{
      {"agreed", IcePolicy::Offered, true, "RTP/AVP 0\r\na=rtcp-mux\r\n" + ice, "Started", 1},
      {"we are lite", IcePolicy::Offered, true, "RTP/AVP 0\r\na=rtcp-mux\r\n" + ice, "Started", 2, true},
      {"both lite", IcePolicy::Required, true, "RTP/AVP 0\r\na=rtcp-mux\r\n" + ice,
       "this call requires ICE and the far end described none it could use", 0, true, "a=ice-lite\r\n"},
      {"peer lite", IcePolicy::Required, true, "RTP/AVP 0\r\na=rtcp-mux\r\n" + ice, "Started", 1, false,
       "a=ice-lite\r\n"},
      {"peer lists no candidates", IcePolicy::Offered, true,
       "RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:peerUfrag\r\na=ice-pwd:peerPasswordThatIsLongEnough\r\n", "Started", 0},
      {"required, mismatch", IcePolicy::Required, true, "RTP/AVP 0\r\na=rtcp-mux\r\na=ice-mismatch\r\n" + ice,
       "this call requires ICE and the far end described none it could use", 0},
      {"offered, mismatch", IcePolicy::Offered, true, "RTP/AVP 0\r\na=rtcp-mux\r\na=ice-mismatch\r\n" + ice, "Started",
       0},
      {"required, peer has none", IcePolicy::Required, true, "RTP/AVP 0\r\na=rtcp-mux\r\n",
       "this call requires ICE and the far end described none it could use", 0},
      {"we offered none", IcePolicy::Required, false, "RTP/AVP 0\r\na=rtcp-mux\r\n" + ice,
       "this call requires ICE and the far end described none it could use", 0},
      {"default destination not a candidate", IcePolicy::Offered, true,
       "RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:peerUfrag\r\na=ice-pwd:peerPasswordThatIsLongEnough\r\n"
       "a=candidate:1 1 UDP 2130706431 203.0.113.9 6000 typ host\r\n",
       "Started", 0},
      {"rtcp on its own port", IcePolicy::Offered, true,
       "RTP/AVP 0\r\na=rtcp:5001\r\n" + ice + "a=candidate:1 2 UDP 2130706430 198.51.100.7 5001 typ host\r\n",
       "ICE here needs RTP and RTCP on one port, and the answer did not", 0},
  };
  for (const auto& c : cases) {
    // A session left by the previous case would turn this creation into a rebuild, which reports
    // Changed instead of Started.
    tables.media_sessions.clear();
    tables.media_events.clear();
    entry.profile.ice_policy = c.policy;
    entry.ice = c.our_ice ? std::optional{our_ice()} : std::nullopt;
    // Written into the entry before negotiate() below copies it into the tables; afterwards it
    // would have no effect on this case.
    if (entry.ice) entry.ice->lite = c.we_are_lite;
    create(negotiate(ours, description("198.51.100.7", 5000, c.peer_lines, c.peer_session_lines)));
    const std::string got = failure();
    EXPECT_EQ(got, c.expected) << c.name;
    // A failed creation leaves no session in the tables, so there is nothing to lock for the
    // checks below.
    if (got != "Started") continue;
    // The guard goes out of scope with the iteration, so the lock is released before the next
    // round clears the tables.
    MediaSession::Guard s = MediaSession::lock(*session());
    EXPECT_EQ(s->ice.value.index(), c.ice_kind) << c.name;
    if (auto* full = std::get_if<SessionIce::Full>(&s->ice.value)) {
      EXPECT_EQ(full->agent->transaction_id_room(), 0u) << c.name;
    }
  }
}

TEST_F(SessionTest, APreparedPlanIsTakenOut) {
  entry.profile.ice_policy = IcePolicy::Offered;
  // This also stores our ICE credentials in the entry, so it has to come before the negotiation
  // that installs the entry.
  nat::IceAgent* agent = prepare_plan();
  ASSERT_NE(agent, nullptr);
  create(negotiate(description("192.0.2.10", 4000, "RTP/AVP 0\r\na=rtcp-mux\r\n"),
                   description("198.51.100.7", 5000, "RTP/AVP 0\r\na=rtcp-mux\r\n" + std::string(kPeerIce))));
  EXPECT_EQ(failure(), "Started");
  EXPECT_TRUE(tables.ice_plans.empty());
  // Comparing addresses shows that the session took over the very agent of the plan and did not
  // build a second one from the same credentials.
  EXPECT_EQ(std::get<SessionIce::Full>(MediaSession::lock(*session())->ice.value).agent.get(), agent);
}

std::string dtls_lines(std::string_view setup) {
  std::string lines =
      "UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=fingerprint:sha-256 "
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n";
  // An empty argument leaves the attribute out altogether, which is a case of its own in the table
  // below.
  if (!setup.empty()) lines += fmt::format("a=setup:{}\r\n", setup);
  return lines;
}

TEST_F(SessionTest, DtlsKeyedCreation) {
  struct Case {
    std::string ours;
    bool in_answer;
    std::string theirs;
    std::string expected;
  };
  // A missing a=setup falls back on the SDP defaults, passive in an answer and active in an offer.
  // So our actpass offer starts against an answer without it, while our active answer collides
  // with an offer without it. The holdconn row has to stay last, because the checks after the loop
  // look at the session it leaves behind.
  const std::vector<Case> cases{
      {"actpass", false, "", "Started"},
      {"actpass", false, "actpass", "the two a=setup values do not say which end starts the handshake"},
      {"active", true, "", "the two a=setup values do not say which end starts the handshake"},
      {"actpass", false, "holdconn", "Started"},
  };
  // Without the stack's certificate no flow can be built.
  entry.setup_sent = "actpass";
  create(negotiate(description("192.0.2.10", 4000, dtls_lines("actpass")),
                   description("198.51.100.7", 5000, dtls_lines("passive"))));
  EXPECT_EQ(failure(), "no key and certificate could be made for DTLS-SRTP");
  // From here on the certificate is present, so a failure in the loop comes from the setup values.
  tables.dtls_identity = flow_identity(1);
  for (const auto& c : cases) {
    tables.media_sessions.clear();
    tables.media_events.clear();
    entry.setup_sent = c.ours;
    entry.setup_in_answer = c.in_answer;
    create(negotiate(description("192.0.2.10", 4000, dtls_lines(c.ours)),
                     description("198.51.100.7", 5000, dtls_lines(c.theirs))));
    EXPECT_EQ(failure(), c.expected) << c.ours << " / " << c.theirs;
  }
  // holdconn: no endpoint, and the stream waits for keys that would come from one.
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_FALSE(s->keying.dtls.has_value());
  EXPECT_TRUE(std::holds_alternative<rtp::SrtpAwaitingKeys>(s->rtp.srtp()));
}

TEST_F(SessionTest, SdesKeyedCreation) {
  const std::string key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  const std::string peer_key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  create(negotiate(description("192.0.2.10", 4000, "RTP/SAVP 0\r\n" + key + "\r\n"),
                   description("198.51.100.7", 5000, "RTP/SAVP 0\r\n" + peer_key + "\r\n")));
  // An assertion that stops the test, because the next line locks the session and needs it to
  // exist.
  ASSERT_EQ(failure(), "Started");
  EXPECT_TRUE(std::holds_alternative<rtp::SrtpSession>(MediaSession::lock(*session())->rtp.srtp()));

  // Terms beyond one plain key are not taken on.
  tables.media_sessions.clear();
  // The keys are the same as above and KDR=4 is the one difference, so the refusal can only be due
  // to that session parameter.
  create(negotiate(description("192.0.2.10", 4000, "RTP/SAVP 0\r\n" + key + "\r\n"),
                   description("198.51.100.7", 5000, "RTP/SAVP 0\r\n" + peer_key + " KDR=4\r\n")));
  EXPECT_EQ(failure(), "the crypto line asks for terms this build will not be held to");
  EXPECT_EQ(session(), nullptr);
}

TEST_F(SessionTest, ACodecChangeRebuildsInPlace) {
  create(pcmu());
  ASSERT_TRUE(std::holds_alternative<MediaEvent::Started>(outcome().value));
  // Keeps the session's identity for the comparison after the change: the rebuild has to alter
  // this object and not file a new one, as others may hold pointers to it.
  std::shared_ptr<session::SharedMediaSession> before = tables.media_sessions.at(kCall);
  {
    // The guard has its own block so that the lock is free again before media_session_create works
    // on this session.
    MediaSession::Guard s = MediaSession::lock(*before);
    s->dialling.queued.push_back({1, 800});
    // Lengths in ticks of the 8000 Hz clock. The change to 48000 Hz multiplies them by six so that
    // they last as long as before: the queued 800 (100 ms) becomes 4800, the 400s (50 ms) become
    // 2400 and the 80 (10 ms) becomes 480.
    s->dialling.sender = session::EventSender{true, 1, 400, 80, 400};
  }
  const Instant later = created_at + Duration::from_secs(3);
  // Called directly because create() passes created_at and an empty candidate list, while this
  // test needs a later time and one candidate.
  media_session_create(tables, kCall, opus(), {},
                       {{Codec::Opus, session::CodecCandidate::Outcome::Chosen, Codec::Opus}}, later, std::nullopt);
  MediaEvent e = outcome();
  auto* changed = std::get_if<MediaEvent::Changed>(&e.value);
  ASSERT_NE(changed, nullptr) << session::media_event_name(e);
  EXPECT_EQ(changed->codec, Codec::Opus);
  EXPECT_EQ(tables.media_sessions.at(kCall), before);

  MediaSession::Guard s = MediaSession::lock(*before);
  EXPECT_EQ(s->codec.codec(), Codec::Opus);
  // Still 20 ms, now at 48000 Hz. The room of 1275 bytes is the largest Opus frame, since its
  // encoded size varies.
  EXPECT_EQ(s->frame_ticks, 960u);
  EXPECT_EQ(s->frame_room, 1275u);
  EXPECT_EQ(s->rtp.playout().frame_duration(), 960u);
  EXPECT_TRUE(s->rtp.payload_types().contains(111));
  // The rebuild restarts the time of last reception, from 10 s at creation to 13 s here.
  EXPECT_EQ(s->timers.last_received_at, later);
  // The Opus descriptions list no telephone-event, so the receiver set up for payload type 101 is
  // dropped.
  EXPECT_FALSE(s->detectors.dtmf_receiver);
  EXPECT_EQ(s->codec_candidates.size(), 1u);
  // Telephone-event durations follow the clock from 8000 to 48000.
  EXPECT_EQ(s->dialling.queued.front().duration, 4800u);
  EXPECT_EQ(s->dialling.sender.duration, 2400u);
  EXPECT_EQ(s->dialling.sender.pause_left, 480u);
  EXPECT_EQ(s->dialling.sender.pause, 2400u);
}

TEST_F(SessionTest, AFailedRebuildLeavesTheSessionAsItWas) {
  create(pcmu());
  // Takes the Started event off the queue; otherwise failure() below would find two events and
  // read this one.
  outcome();
  entry.frame_ms = 30;
  media_session_create(tables, kCall, opus(), {}, {}, created_at, std::nullopt);
  EXPECT_EQ(failure(), "codec: 30000 us is not a frame duration Opus cuts");
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_EQ(s->codec.codec(), Codec::Pcmu);
  // 30 ms of PCMU would be 240 ticks, so 160 shows that the refused frame length did not reach the
  // running session.
  EXPECT_EQ(s->frame_ticks, 160u);
  EXPECT_TRUE(s->rtp.payload_types().contains(0));
}

TEST_F(SessionTest, TheSessionsQueueWakesTheEngine) {
  create(pcmu());
  outcome();
  // The temporary guard keeps the lock until the end of this statement. Pushing to the session's
  // own queue files the call's number in the shared wake queue, which is how the engine learns
  // which session to look at.
  MediaSession::lock(*session())->events.push(MediaEvent{MediaEvent::Unjoined{}});
  EXPECT_EQ(tables.wake_queue->take(), kCall);
}

TEST_F(SessionTest, AFailureUnwindingUnderTheLockPoisonsIt) {
  create(pcmu());
  outcome();
  try {
    // The guard is alive when the exception is thrown, so its destructor runs during unwinding and
    // marks the session as poisoned.
    MediaSession::Guard s = MediaSession::lock(*session());
    throw std::runtime_error("broken invariant");
  } catch (const std::runtime_error&) {
  }
  // Locking a poisoned session still succeeds. The guard only reports the state, and the caller
  // decides what to do about it.
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_TRUE(s.was_poisoned());
  EXPECT_FALSE(s->ended);  // still usable
}

TEST_F(SessionTest, TheAudioLinkAnswersGoneOnceMediaEnded) {
  create(opus());
  outcome();
  // This shared pointer keeps the session alive throughout, so the empty answers below come from
  // the ended flag and not from an expired weak pointer.
  std::shared_ptr<session::SharedMediaSession> shared = tables.media_sessions.at(kCall);
  audio::AudioStackLink link{std::weak_ptr<audio::LinkedMediaSession>(shared)};
  EXPECT_EQ(link.rate(), 48000u);
  EXPECT_EQ(link.frame_samples(), 960u);
  MediaSession::lock(*shared)->ended = true;
  EXPECT_EQ(link.rate(), std::nullopt);
  EXPECT_EQ(link.frame_samples(), std::nullopt);
}

TEST_F(SessionTest, AFailedCreationStillTakesThePlanOut) {
  entry.profile.ice_policy = IcePolicy::Required;
  // The plan must be in place first, or the check for an empty plan table would pass without
  // showing anything.
  ASSERT_NE(prepare_plan(), nullptr);
  create(pcmu());  // the peer describes no ICE
  EXPECT_EQ(failure(), "this call requires ICE and the far end described none it could use");
  EXPECT_TRUE(tables.ice_plans.empty());
  EXPECT_EQ(session(), nullptr);
}

// Text parameters with the same T.140 payload type in both directions, so that one number makes
// them valid or not.
rtp::TextState::Params text_params(uint8_t t140) {
  rtp::TextState::Params p;
  p.sending.t140_payload_type = t140;
  p.receiving.t140_payload_type = t140;
  p.far_end = *SocketAddress::parse("198.51.100.7:5002");
  return p;
}

TEST_F(SessionTest, RealTimeTextThatCannotRunIsReportedAndTheAudioGoesOn) {
  session::StartExtras extras;
  extras.text = text_params(98);
  create(pcmu(), extras);
  ASSERT_EQ(failure(), "Started");
  EXPECT_TRUE(MediaSession::lock(*session())->text_stream.state);
  // Nothing was pushed to the session's queue, so the engine is not woken.
  EXPECT_FALSE(tables.wake_queue->take());

  tables.media_sessions.clear();
  extras.text = text_params(200);  // beyond RTP's seven bits
  create(pcmu(), extras);
  ASSERT_EQ(failure(), "Started");
  // Two routes report here: Started goes to the tables' event queue, while the text failure waits
  // in the session's own queue and wakes the engine through the call's number.
  EXPECT_EQ(tables.wake_queue->take(), kCall);
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_FALSE(s->text_stream.state);
  auto e = s->events.pop();
  ASSERT_TRUE(e);
  auto* failed = std::get_if<MediaEvent::Failed>(&e->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, session::MediaError::Kind::NoText);
}

TEST_F(SessionTest, ACodecChangeCannotChangeTheKeying) {
  create(pcmu());
  outcome();
  const std::string key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  const std::string peer_key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  // The call runs unencrypted, and the new descriptions bring G.722 together with SDES keys. The
  // codec alone could change; the keying makes the whole change fail, and PCMU stays.
  media_session_create(tables, kCall,
                       negotiate(description("192.0.2.10", 4000, "RTP/SAVP 9\r\n" + key + "\r\n"),
                                 description("198.51.100.7", 5000, "RTP/SAVP 9\r\n" + peer_key + "\r\n")),
                       {}, {}, created_at, std::nullopt);
  EXPECT_EQ(failure(), "the far end asked to change how the call is encrypted part-way through");
  EXPECT_EQ(MediaSession::lock(*session())->codec.codec(), Codec::Pcmu);
}

// A processor that leaves the audio alone and counts resets in the test's own variable, since the
// object itself is handed over to the history.
class ResetCounter final : public session::FrameProcessor {
 public:
  explicit ResetCounter(int& resets) : resets_(resets) {}
  void process(std::span<int16_t>, std::span<const int16_t>) override {}
  void reset() override { ++resets_; }

 private:
  int& resets_;
};

TEST_F(SessionTest, ACodecChangeResizesTheFarEndHistoryAndResetsTheProcessor) {
  create(pcmu());
  outcome();
  int resets = 0;
  {
    MediaSession::Guard s = MediaSession::lock(*session());
    s->render_delay = Duration::from_millis(40);
    s->taps.processor =
        session::FarEndHistory::create(std::make_unique<ResetCounter>(resets), 160, 8000, s->render_delay);
    // Two frames plus the 500 ms of history: 320 + 4000 samples at 8000 Hz. The delay of 40 ms is
    // 320 samples.
    EXPECT_EQ(s->taps.processor->ring.size(), 2 * 160 + 4000u);
    EXPECT_EQ(s->taps.processor->delay_samples, 320u);
    // Made non-zero so that the zero after the change shows the fill was really cleared.
    s->taps.processor->fill = 100;
  }
  media_session_create(tables, kCall, opus(), {}, {}, created_at, std::nullopt);
  ASSERT_EQ(failure(), "Changed");
  MediaSession::Guard s = MediaSession::lock(*session());
  ASSERT_TRUE(s->taps.processor);
  // The same lengths at 48000 Hz: two frames of 960 plus 24000 samples for 500 ms, and 1920
  // samples for the 40 ms delay.
  EXPECT_EQ(s->taps.processor->ring.size(), 2 * 960 + 24000u);
  EXPECT_EQ(s->taps.processor->near_input.size(), 960u);
  EXPECT_EQ(s->taps.processor->delay_samples, 1920u);
  EXPECT_EQ(s->taps.processor->fill, 0u);
  EXPECT_EQ(resets, 1);
}

TEST_F(SessionTest, ACodecChangeToADirectionThatDoesNotReceiveClearsTheStall) {
  create(pcmu());
  outcome();
  MediaSession::lock(*session())->timers.stalled = true;
  // We only send after this change, so no media is expected from the peer and a stall left
  // standing would have no meaning.
  media_session_create(tables, kCall,
                       negotiate(description("192.0.2.10", 4000, "RTP/AVP 8\r\na=sendonly\r\n"),
                                 description("198.51.100.7", 5000, "RTP/AVP 8\r\na=recvonly\r\n")),
                       {}, {}, created_at, std::nullopt);
  ASSERT_EQ(failure(), "Changed");
  EXPECT_FALSE(MediaSession::lock(*session())->timers.stalled);
}

}  // namespace
}  // namespace tovrek::engine::testing
