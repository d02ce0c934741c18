// DTLS-SRTP keying of calls: roles from a=setup, the handshake between two of
// our sessions, the source rules of the first record, the 123 s give-up,
// profiles that cannot open, and renewed handshakes.
#include "tovrek/tests/dtls_fixture.hpp"

#include "tovrek-dtls/tests/handshake_harness.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-rtp/srtp/context.hpp"

namespace tovrek::engine::testing {
namespace {

using OK = ReceiveOutcome::Kind;

core::sdp::StreamKeys far_keys(std::vector<std::string> fingerprints, std::optional<std::string> setup) {
  return core::sdp::StreamKeys{core::sdp::StreamKeys::Dtls{std::move(fingerprints), std::move(setup)}};
}

TEST(DtlsFlowCreate, TheRoleFollowsTheTwoSetupValues) {
  const auto identity = flow_identity(1);
  const std::string peer = fingerprint_text(*flow_identity(2));
  struct Case {
    std::string ours;
    bool in_answer;
    std::optional<std::string> theirs;
    std::string expected;  // "client", "server", "none" or the error's text
  };
  const std::vector<Case> cases{
      {"actpass", false, "active", "server"},
      {"actpass", false, "passive", "client"},
      {"actpass", false, std::nullopt, "client"},
      {"active", false, std::nullopt, "client"},
      {"active", true, "actpass", "client"},
      {"passive", true, std::nullopt, "server"},
      {"actpass", false, "actpass", "the two a=setup values do not say which end starts the handshake"},
      {"actpass", false, "bogus", "the two a=setup values do not say which end starts the handshake"},
      {"actpass", false, "holdconn", "none"},
  };
  for (const Case& c : cases) {
    crypto::Entropy generator(CallEnd::seed_of(9));
    auto flow = dtls_flow_create(identity, far_keys({peer}, c.theirs), c.ours, c.in_answer, {1, 7}, generator,
                                 Instant::from_millis(0));
    std::string got;
    if (!flow)
      got = to_string(flow.error());
    else if (!*flow)
      got = "none";
    else
      got = (*flow)->endpoint->role() == dtls::HandshakeRole::Client ? "client" : "server";
    EXPECT_EQ(got, c.expected) << c.ours << (c.in_answer ? " in the answer / " : " in the offer / ")
                               << c.theirs.value_or("(none)");
  }
}

TEST(DtlsFlowCreate, FingerprintsThatCannotBeReadAreSkipped) {
  const auto identity = flow_identity(1);
  crypto::Entropy generator(CallEnd::seed_of(9));
  auto none = dtls_flow_create(identity, far_keys({"sha-256 zz", "md5 AB"}, "active"), "actpass", false, {1},
                               generator, Instant{});
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "the peer's a=fingerprint could not be read");
  auto one = dtls_flow_create(identity, far_keys({"sha-256 zz", fingerprint_text(*flow_identity(2))}, "active"),
                              "actpass", false, {1}, generator, Instant{});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->peer_fingerprints.size(), 1u);
  // Not keyed by DTLS: no flow at all.
  auto plain = dtls_flow_create(identity, core::sdp::StreamKeys{}, "actpass", false, {1}, generator, Instant{});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
}

TEST(DtlsFlowCreate, AClientQueuesItsHelloAtOnce) {
  crypto::Entropy generator(CallEnd::seed_of(9));
  auto flow = DtlsFlow::create(flow_identity(1), {dtls::certificate_fingerprint_sha256(flow_identity(2)->certificate)},
                               dtls::HandshakeRole::Client, {1}, std::move(generator), Instant::from_millis(5));
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->outgoing.size(), 1u);
  EXPECT_EQ(flow->outgoing.front()[0], 22);
  EXPECT_EQ(flow->give_up_at, Instant::from_millis(5) + kDtlsGiveUp);
  EXPECT_FALSE(flow->outcome);
}

TEST_F(DtlsCallTest, TwoEndsKeyEachOtherAndMediaFlows) {
  create_both();
  EXPECT_EQ(offerer.session().keying.dtls->endpoint->role(), dtls::HandshakeRole::Client);
  EXPECT_EQ(answerer.session().keying.dtls->endpoint->role(), dtls::HandshakeRole::Server);

  // Before the keys: media is dropped and no RTCP leaves.
  Bytes early(172, 0);
  early[0] = 0x80;
  EXPECT_EQ(media_receive(answerer.session(), early, kOfferer, now).kind, OK::NotKeyed);
  Bytes rtcp = {0x80, 201, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(media_receive(answerer.session(), rtcp, kOfferer, now).kind, OK::NotKeyed);
  EXPECT_FALSE(media_poll_rtcp(answerer.session(), now + Duration::from_secs(30)));

  exchange();
  ASSERT_TRUE(keyed(offerer));
  ASSERT_TRUE(keyed(answerer));
  for (CallEnd* end : {&offerer, &answerer}) {
    const auto events = end->events();
    ASSERT_EQ(events.size(), 1u);
    const auto* secured = std::get_if<MediaEvent::Secured>(&events[0].value);
    ASSERT_NE(secured, nullptr);
    EXPECT_EQ(secured->suite, core::SrtpSuite::AeadAes256Gcm);  // the first of the build's order
    EXPECT_EQ(secured->peer, end == &offerer ? kAnswerer : kOfferer);
    EXPECT_EQ(end->session().keying.negotiated_suite, core::SrtpSuite::AeadAes256Gcm);
  }

  // The offerer's captured frames reach the answerer through SRTP.
  EXPECT_EQ(send_frame(offerer, answerer), OK::Refused);  // the first is held on probation
  EXPECT_EQ(send_frame(offerer, answerer), OK::Rtp);
}

TEST_F(DtlsCallTest, WithoutIceTheFirstRecordMayComeFromAnotherPortOnlyOnce) {
  create_both();
  const SocketAddress other_port = *SocketAddress::parse("192.0.2.10:4999");
  const SocketAddress other_host = *SocketAddress::parse("192.0.2.11:4000");
  auto hello = media_poll_transmit(offerer.session(), now);
  ASSERT_TRUE(hello);
  const Bytes hello_bytes(hello->payload.begin(), hello->payload.end());

  // An application-data record first, and a stranger's hello, teach nothing.
  Bytes app_data = hello_bytes;
  app_data[0] = 23;
  EXPECT_EQ(media_receive(answerer.session(), app_data, kOfferer, now).kind, OK::Refused);
  Bytes copy = hello_bytes;
  EXPECT_EQ(media_receive(answerer.session(), copy, other_host, now).kind, OK::Refused);
  EXPECT_FALSE(answerer.session().keying.dtls_peer);

  copy = hello_bytes;
  EXPECT_EQ(media_receive(answerer.session(), copy, other_port, now).kind, OK::Dtls);
  EXPECT_EQ(answerer.session().keying.dtls_peer, other_port);
  copy = hello_bytes;
  EXPECT_EQ(media_receive(answerer.session(), copy, kOfferer, now).kind, OK::Refused);
  copy = hello_bytes;
  EXPECT_EQ(media_receive(answerer.session(), copy, other_port, now).kind, OK::Dtls);
  // The answer goes back where the hello came from.
  auto answer = media_poll_transmit(answerer.session(), now);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->destination, other_port);
}

TEST_F(DtlsCallTest, WithIceTheFirstHelloMayBeatTheChosenPairButNeverComesFromAStranger) {
  use_ice();
  create_both();
  const Bytes hello = offerer.session().keying.dtls->outgoing.front();
  // Before a pair is selected: a first record that opens no handshake, or a
  // hello from an address ICE never heard the far end at, teaches nothing.
  Bytes app_data = hello;
  app_data[0] = 23;
  EXPECT_EQ(media_receive(answerer.session(), app_data, kOfferer, now).kind, OK::Refused);
  Bytes copy = hello;
  EXPECT_EQ(media_receive(answerer.session(), copy, *SocketAddress::parse("203.0.113.9:4000"), now).kind,
            OK::Refused);
  EXPECT_FALSE(answerer.session().keying.dtls_peer);
  // The far end's hello from its candidate is taken; the answer waits for a pair.
  copy = hello;
  EXPECT_EQ(media_receive(answerer.session(), copy, kOfferer, now).kind, OK::Dtls);
  EXPECT_EQ(answerer.session().keying.dtls_peer, kOfferer);
  EXPECT_FALSE(answerer.session().keying.dtls->outgoing.empty());
  // Only STUN leaves while there is no pair; the hello waits in its queue.
  size_t checks = 0;
  for (int i = 0; i < 20; ++i) {
    run_ice_timers(offerer);
    while (auto packet = media_poll_transmit(offerer.session(), now)) {
      Bytes bytes(packet->payload.begin(), packet->payload.end());
      EXPECT_EQ(nat::classify_datagram(bytes), nat::DatagramKind::Stun);
      EXPECT_EQ(media_receive(answerer.session(), bytes, kOfferer, now).kind, OK::TakenByIce);
      ++checks;
    }
    now = now + Duration::from_millis(10);
  }
  EXPECT_GT(checks, 0u);
  EXPECT_EQ(offerer.session().keying.dtls->outgoing.size(), 1u);

  exchange();
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  EXPECT_EQ(answerer.session().keying.dtls_peer, kOfferer);
  EXPECT_EQ(offerer.session().keying.dtls_peer, kAnswerer);
  std::vector<std::string> names;
  for (const MediaEvent& e : answerer.events()) names.emplace_back(media_event_name(e));
  EXPECT_EQ(names, (std::vector<std::string>{"PathChosen", "Secured"}));
}

TEST_F(DtlsCallTest, ALiteEndTakesTheFirstHelloFromWhereItAnsweredTheFarEndsCheck) {
  offerer.use_ice(1, false);
  answerer.use_ice(2, true);
  answerer.entry.ice->lite = 1;
  create_both();
  ASSERT_TRUE(std::holds_alternative<SessionIce::Lite>(answerer.session().ice.value));
  const Bytes hello = offerer.session().keying.dtls->outgoing.front();
  Bytes copy = hello;
  EXPECT_EQ(media_receive(answerer.session(), copy, kOfferer, now).kind, OK::Refused) << "no check answered yet";
  EXPECT_FALSE(answerer.session().keying.dtls_peer);
  // The far end's checks are answered; its answers are not carried back, so
  // it chooses no pair yet.
  for (int i = 0; i < 20; ++i) {
    run_ice_timers(offerer);
    while (auto packet = media_poll_transmit(offerer.session(), now)) {
      Bytes bytes(packet->payload.begin(), packet->payload.end());
      EXPECT_EQ(media_receive(answerer.session(), bytes, kOfferer, now).kind, OK::TakenByIce);
    }
    now = now + Duration::from_millis(10);
  }
  copy = hello;
  EXPECT_EQ(media_receive(answerer.session(), copy, *SocketAddress::parse("203.0.113.9:4000"), now).kind,
            OK::Refused);
  copy = hello;
  EXPECT_EQ(media_receive(answerer.session(), copy, kOfferer, now).kind, OK::Dtls);
  EXPECT_EQ(answerer.session().keying.dtls_peer, kOfferer);

  exchange();
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  EXPECT_EQ(answerer.session().keying.dtls_peer, kOfferer);
}

TEST_F(DtlsCallTest, NoKeysWithin123SecondsFailsTheCall) {
  create_both();
  MediaSession& s = answerer.session();  // the server, whose peer never speaks
  dtls_session_tick(s, now + Duration::from_secs(122));
  EXPECT_TRUE(answerer.events().empty());
  dtls_session_tick(s, now + Duration::from_secs(123));
  const auto events = answerer.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = std::get_if<MediaEvent::Failed>(&events[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(to_string(failed->error), "the DTLS handshake produced no keys");
  dtls_session_tick(s, now + Duration::from_secs(200));
  EXPECT_TRUE(answerer.events().empty());
  EXPECT_TRUE(std::holds_alternative<rtp::SrtpAwaitingKeys>(s.rtp.srtp()));
}

TEST_F(DtlsCallTest, AProfileThisBuildCannotOpenFailsAndTheStreamStillWaits) {
  create_both();
  MediaSession& s = answerer.session();
  dtls::SrtpKeyingMaterial material;
  material.profile = 5;
  dtls_flow_take_event(*s.keying.dtls, dtls::KeyedEvent{std::move(material), dtls::HandshakeRole::Server});
  install_srtp(s);
  const auto events = answerer.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = std::get_if<MediaEvent::Failed>(&events[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(to_string(failed->error), "the handshake agreed an SRTP profile this build cannot open");
  EXPECT_TRUE(std::holds_alternative<rtp::SrtpAwaitingKeys>(s.rtp.srtp()));
  // A failure or closure after the outcome changes nothing.
  dtls_flow_take_event(*s.keying.dtls, dtls::ClosedEvent{});
  install_srtp(s);
  EXPECT_TRUE(answerer.events().empty());
}

// A far end that renews the handshake with a client endpoint of its own.
struct Renewal {
  std::unique_ptr<dtls::DtlsEndpoint> client;
  std::optional<dtls::SrtpKeyingMaterial> keys;
};

Renewal renewed_client(const CallEnd& as, const CallEnd& toward, Instant now) {
  crypto::Entropy generator(CallEnd::seed_of(77));
  auto client = dtls::DtlsEndpoint::create(dtls::HandshakeRole::Client, as.identity->certificate,
                                           as.identity->key,
                                           {dtls::certificate_fingerprint_sha256(toward.identity->certificate)},
                                           {1}, generator);
  EXPECT_TRUE(client);
  EXPECT_TRUE((*client)->start(now));
  return Renewal{std::move(*client), std::nullopt};
}

TEST_F(DtlsCallTest, ARenewedHandshakeReKeysAndSecuresAgain) {
  create_both();
  exchange();
  ASSERT_TRUE(keyed(answerer));
  answerer.events();
  send_frame(offerer, answerer);  // the stream has started
  EXPECT_EQ(send_frame(offerer, answerer), OK::Rtp);
  Renewal far = renewed_client(offerer, answerer, now);
  for (int i = 0; i < 100 && !far.keys; ++i) {
    while (auto d = far.client->poll_transmit()) {
      EXPECT_EQ(media_receive(answerer.session(), *d, kOfferer, now).kind, OK::Dtls);
      if (i == 0) {
        EXPECT_TRUE(answerer.session().keying.dtls_next.has_value());
      }
    }
    while (auto packet = media_poll_transmit(answerer.session(), now)) far.client->receive(packet->payload, now);
    while (auto e = far.client->poll_event())
      if (auto* k = std::get_if<dtls::KeyedEvent>(&*e)) far.keys = std::move(k->material);
    now = now + Duration::from_millis(10);
  }
  ASSERT_TRUE(far.keys);
  EXPECT_FALSE(answerer.session().keying.dtls_next.has_value());  // it became the flow in use
  const auto events = answerer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Secured>(events[0].value));

  // A packet protected with the renewal's client key is now read.
  rtp::SrtpParams params;
  rtp::SrtpContext sender(params, rtp::SrtpMasterKey::make(far.keys->client_write_key.span(),
                                                           far.keys->client_write_salt.span()));
  rtp::RtpPacket packet;
  const Bytes payload(160, 0xFF);
  packet.payload = payload;
  const rtp::SendState& next = offerer.session().rtp.send_state();
  packet.sequence = next.sequence;
  packet.timestamp = next.timestamp;
  packet.ssrc = next.local_ssrc;
  Bytes wire(12 + 160 + 10, 0);
  ASSERT_TRUE(rtp::write_rtp_packet(packet, wire));
  auto sealed = sender.protect_rtp(wire, 12 + 160);
  ASSERT_TRUE(sealed);
  wire.resize(*sealed);
  EXPECT_EQ(media_receive(answerer.session(), wire, kOfferer, now).kind, OK::Rtp);
}

TEST_F(DtlsCallTest, AFailedRenewalChangesNothing) {
  create_both();
  exchange();
  ASSERT_TRUE(keyed(answerer));
  answerer.events();
  Renewal far = renewed_client(offerer, answerer, now);
  while (auto d = far.client->poll_transmit()) media_receive(answerer.session(), *d, kOfferer, now);
  ASSERT_TRUE(answerer.session().keying.dtls_next.has_value());
  // The far end goes quiet; the renewal gives up.
  dtls_session_tick(answerer.session(), now + Duration::from_secs(124));
  EXPECT_FALSE(answerer.session().keying.dtls_next.has_value());
  EXPECT_TRUE(answerer.events().empty());
  send_frame(offerer, answerer);
  EXPECT_EQ(send_frame(offerer, answerer), OK::Rtp);
}

}  // namespace
}  // namespace tovrek::engine::testing
