// DTLS-SRTP keying of calls: roles from a=setup, the handshake between two of
// our sessions, the source rules of the first record, a stranger's flood from
// another port of the far end's address, the 123 s give-up, profiles that
// cannot open, and renewed handshakes.
#include "tovrek/tests/dtls_fixture.hpp"

#include "tovrek-dtls/tests/handshake_harness.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-rtp/srtp/context.hpp"

namespace tovrek::engine::testing {

using session::MediaEvent;
using session::MediaSession;
using session::dtls_flow_create;
using session::dtls_session_tick;
using session::media_poll_transmit;
using session::media_receive;

namespace {

using OK = session::ReceiveOutcome::Kind;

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
  auto flow =
      session::DtlsFlow::create(flow_identity(1), {dtls::certificate_fingerprint_sha256(flow_identity(2)->certificate)},
                                dtls::HandshakeRole::Client, {1}, std::move(generator), Instant::from_millis(5));
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->outgoing.size(), 1u);
  EXPECT_EQ(flow->outgoing.front()[0], 22);
  EXPECT_EQ(flow->give_up_at, Instant::from_millis(5) + session::kDtlsGiveUp);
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
  EXPECT_FALSE(session::media_poll_rtcp(answerer.session(), now + Duration::from_secs(30)));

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

TEST_F(DtlsCallTest, WithoutIceHellosFromAnyPortOfTheFarEndAreAnsweredWhereTheyCameFrom) {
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

  // A hello from another port of the far end, and one from the address its
  // description names, are each answered where they came from; neither
  // picks the peer, which only a finished handshake does.
  for (const SocketAddress& from : {other_port, kOfferer, other_port}) {
    copy = hello_bytes;
    EXPECT_EQ(media_receive(answerer.session(), copy, from, now).kind, OK::Dtls);
    auto answer = media_poll_transmit(answerer.session(), now);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->destination, from);
    EXPECT_FALSE(media_poll_transmit(answerer.session(), now));
  }
  EXPECT_FALSE(answerer.session().keying.dtls_peer);
  exchange();
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  EXPECT_EQ(answerer.session().keying.dtls_peer, kOfferer);
}

// A stranger on another port of the offerer's IP, flooding the answerer with
// hellos from a client whose certificate the offer does not name.
enum class StrangerMode : uint8_t { HellosOnly, CookieThenQuiet, WrongCertificate };

struct Stranger {
  Stranger(StrangerMode mode, SocketAddress at) : mode(mode), at(at) {}

  StrangerMode mode;
  SocketAddress at;
  std::unique_ptr<dtls::DtlsEndpoint> client;
  bool quiet = false;
  uint8_t hellos = 0;

  // A new client's first hello, as each 10 ms of the flood brings.
  Bytes hello(const CallEnd& toward, Instant now) {
    const auto self = flow_identity(3);
    crypto::Entropy generator(CallEnd::seed_of(static_cast<uint8_t>(100 + hellos++ % 100)));
    auto made = dtls::DtlsEndpoint::create(dtls::HandshakeRole::Client, self->certificate, self->key,
                                           {dtls::certificate_fingerprint_sha256(toward.identity->certificate)},
                                           {8, 7, 1, 2}, generator);
    EXPECT_TRUE(made);
    client = std::move(*made);
    EXPECT_TRUE(client->start(now));
    quiet = false;
    return client->poll_transmit().value_or(Bytes{});
  }
  // What it sends back to what it was sent, if it answers at all.
  std::vector<Bytes> answer(ByteSpan datagram, Instant now) {
    std::vector<Bytes> out;
    if (mode == StrangerMode::HellosOnly || quiet || !client) return out;
    client->receive(datagram, now);
    while (auto d = client->poll_transmit()) out.push_back(std::move(*d));
    if (mode == StrangerMode::CookieThenQuiet && !out.empty()) quiet = true;
    return out;
  }
};

class DtlsFloodTest : public DtlsCallTest {
 protected:
  // Carries both ends' datagrams, 10 ms a round, with a stranger's hello
  // reaching `flooded` first in every round; the far end of `flooded` sends
  // from `far_from` (its description's address, or a NAT's other port).
  void flooded_exchange(Stranger& stranger, CallEnd& flooded, const SocketAddress& far_from) {
    CallEnd& far = &flooded == &answerer ? offerer : answerer;
    for (int i = 0; i < 600 && !(keyed(offerer) && keyed(answerer)); ++i) {
      Bytes hello = stranger.hello(flooded, now);
      media_receive(flooded.session(), hello, stranger.at, now);
      while (auto packet = media_poll_transmit(far.session(), now)) {
        Bytes bytes(packet->payload.begin(), packet->payload.end());
        media_receive(flooded.session(), bytes, far_from, now);
      }
      while (auto packet = media_poll_transmit(flooded.session(), now)) {
        Bytes bytes(packet->payload.begin(), packet->payload.end());
        if (packet->destination == stranger.at) {
          for (Bytes& back : stranger.answer(bytes, now)) media_receive(flooded.session(), back, stranger.at, now);
          continue;
        }
        EXPECT_EQ(packet->destination, far_from);
        media_receive(far.session(), bytes, flooded.address, now);
      }
      now = now + Duration::from_millis(10);
      for (CallEnd* end : {&offerer, &answerer}) dtls_session_tick(end->session(), now);
    }
  }
};

struct FloodCase {
  const char* name;
  StrangerMode mode;
  SocketAddress far_from;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const SocketAddress kNatPort = *SocketAddress::parse("192.0.2.10:6001");

class PassiveEndFlooded : public DtlsFloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PassiveEndFlooded, KeysWithItsFarEndAndAudioFlows) {
  const FloodCase& c = GetParam();
  create_both();
  Stranger stranger{c.mode, *SocketAddress::parse("192.0.2.10:4999")};
  flooded_exchange(stranger, answerer, c.far_from);
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  EXPECT_EQ(answerer.session().keying.dtls_peer, c.far_from);
  EXPECT_FALSE(answerer.session().keying.dtls_sources);
  std::vector<std::string> names;
  for (const MediaEvent& e : answerer.events()) names.emplace_back(session::media_event_name(e));
  EXPECT_EQ(names, std::vector<std::string>{"Secured"});
  // Audio goes both ways under the keys.
  send_frame(offerer, answerer);
  EXPECT_EQ(send_frame(offerer, answerer), OK::Rtp);
  send_frame(answerer, offerer);
  EXPECT_EQ(send_frame(answerer, offerer), OK::Rtp);
  // Once keyed, the stranger's hellos are refused.
  Bytes late = stranger.hello(answerer, now);
  EXPECT_EQ(media_receive(answerer.session(), late, stranger.at, now).kind, OK::Refused);
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, PassiveEndFlooded,
    ::testing::Values(FloodCase{"HellosOnlyFarEndAtItsAddress", StrangerMode::HellosOnly, kOfferer},
                      FloodCase{"HellosOnlyFarEndBehindANat", StrangerMode::HellosOnly, kNatPort},
                      FloodCase{"CookieThenQuietFarEndAtItsAddress", StrangerMode::CookieThenQuiet, kOfferer},
                      FloodCase{"CookieThenQuietFarEndBehindANat", StrangerMode::CookieThenQuiet, kNatPort},
                      FloodCase{"WrongCertificateFarEndAtItsAddress", StrangerMode::WrongCertificate, kOfferer},
                      FloodCase{"WrongCertificateFarEndBehindANat", StrangerMode::WrongCertificate, kNatPort}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

TEST_F(DtlsFloodTest, AnActiveEndRefusesHellosAndKeysWithItsServer) {
  create_both("active");
  ASSERT_EQ(answerer.session().keying.dtls->endpoint->role(), dtls::HandshakeRole::Client);
  Stranger stranger{StrangerMode::HellosOnly, *SocketAddress::parse("198.51.100.7:4999")};
  Bytes hello = stranger.hello(offerer, now);
  EXPECT_EQ(media_receive(offerer.session(), hello, stranger.at, now).kind, OK::Dtls) << "a passive end answers it";
  while (media_poll_transmit(offerer.session(), now)) {
  }
  // The offerer's server is flooded from another port of the answerer's address ...
  flooded_exchange(stranger, offerer, kAnswerer);
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  // ... and a client refuses a hello from anywhere, its server's address too.
  hello = stranger.hello(answerer, now);
  EXPECT_EQ(media_receive(answerer.session(), hello, kOfferer, now).kind, OK::Refused);
  hello = stranger.hello(answerer, now);
  EXPECT_EQ(media_receive(answerer.session(), hello, *SocketAddress::parse("192.0.2.10:4999"), now).kind,
            OK::Refused);
}

TEST_F(DtlsFloodTest, AnActiveEndPrefersItsServersAddressToAnotherPortThatSpokeFirst) {
  create_both("active");
  MediaSession& client = answerer.session();
  // Another port of the server's address sends a record that is no hello first.
  Bytes junk = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(media_receive(client, junk, *SocketAddress::parse("192.0.2.10:4999"), now).kind, OK::Dtls);
  exchange();
  ASSERT_TRUE(keyed(offerer) && keyed(answerer));
  EXPECT_EQ(client.keying.dtls_peer, kOfferer);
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
  for (const MediaEvent& e : answerer.events()) names.emplace_back(session::media_event_name(e));
  EXPECT_EQ(names, (std::vector<std::string>{"PathChosen", "Secured"}));
}

TEST_F(DtlsCallTest, ALiteEndTakesTheFirstHelloFromWhereItAnsweredTheFarEndsCheck) {
  offerer.use_ice(1, false);
  answerer.use_ice(2, true);
  answerer.entry.ice->lite = 1;
  create_both();
  ASSERT_TRUE(std::holds_alternative<session::SessionIce::Lite>(answerer.session().ice.value));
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
  session::dtls_flow_take_event(*s.keying.dtls, dtls::KeyedEvent{std::move(material), dtls::HandshakeRole::Server});
  session::install_srtp(s);
  const auto events = answerer.events();
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = std::get_if<MediaEvent::Failed>(&events[0].value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(to_string(failed->error), "the handshake agreed an SRTP profile this build cannot open");
  EXPECT_TRUE(std::holds_alternative<rtp::SrtpAwaitingKeys>(s.rtp.srtp()));
  // A failure or closure after the outcome changes nothing.
  session::dtls_flow_take_event(*s.keying.dtls, dtls::ClosedEvent{});
  session::install_srtp(s);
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
