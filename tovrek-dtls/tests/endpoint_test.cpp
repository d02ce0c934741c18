/*
 * Drives one endpoint with no socket and no clock: each test passes in the time, feeds datagrams
 * to receive and polls for what comes out. The other side is either a plain epoch-0 record built
 * by hand or Peer, a record layer keyed from the same sample master secret that the test access
 * puts into the endpoint. Polling empties the queues, so a check sees only what happened since the
 * previous one.
 */
#include "tovrek-dtls/endpoint.hpp"

#include <gtest/gtest.h>

#include "endpoint_access.hpp"
#include "test_certificate.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

// The certificate is made from the key, so key must stay declared first: members are initialised
// in declaration order.
struct EndpointIdentity {
  crypto::P256PrivateKey key;
  Bytes cert;
  explicit EndpointIdentity(uint8_t n) : key(testing::test_key(n)), cert(testing::test_certificate(key)) {}
};

// Equal n gives equal output, which lets a test draw from a second generator to predict what the
// endpoint drew from its own.
crypto::Entropy endpoint_entropy(uint8_t n = 1) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::Entropy(seed);
}

DtlsConfig config_for(const EndpointIdentity& me, const EndpointIdentity& peer, HandshakeRole role) {
  return DtlsConfig::make(role, me.cert, me.key, {certificate_fingerprint_sha256(peer.cert)});
}

// Takes every waiting datagram. Tests also call it just to discard the first hello before looking
// at a reply.
std::vector<Bytes> drain(DtlsEndpoint& e) {
  std::vector<Bytes> out;
  while (auto d = e.poll_transmit()) out.push_back(std::move(*d));
  return out;
}

std::vector<DtlsEvent> events(DtlsEndpoint& e) {
  std::vector<DtlsEvent> out;
  while (auto ev = e.poll_event()) out.push_back(std::move(*ev));
  return out;
}

Instant at(uint64_t ms) { return Instant::from_millis(ms); }

// Writes the payload as it is, whatever the epoch, with no protection. Peer is the one to use
// where the record must open under epoch 1.
Bytes record(uint8_t type, uint16_t epoch, uint64_t seq, ByteSpan payload, uint8_t minor = 253) {
  Bytes out;
  RecordHeader h;
  h.content_type = type;
  h.version_minor = minor;
  h.epoch = epoch;
  h.sequence = seq;
  h.length = static_cast<uint16_t>(payload.size());
  EXPECT_TRUE(write_record_header(h, out));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A complete message in one fragment: offset 0, and a fragment length equal to the message length.
Bytes handshake_fragment(uint8_t type, uint16_t seq, ByteSpan body) {
  Bytes out;
  uint32_t len = static_cast<uint32_t>(body.size());
  write_handshake_header({type, len, seq, 0, len}, out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(DtlsConfigCheck, RefusesBadSettingsInOrder) {
  EndpointIdentity me(1), peer(2);
  auto base = config_for(me, peer, HandshakeRole::Client);
  // Each case alters a fresh copy of a valid configuration, so one change can't hide behind
  // another.
  auto with = [&](auto change) {
    DtlsConfig c = base;
    change(c);
    return check_dtls_config(std::move(c));
  };
  EXPECT_TRUE(with([](DtlsConfig& c) { c.srtp_profiles = {8, 7, 1, 2}; }));
  EXPECT_EQ(with([](DtlsConfig& c) { c.srtp_profiles = {7, 7}; }).error(), DtlsError::Malformed);
  EXPECT_EQ(with([](DtlsConfig& c) { c.srtp_profiles = {3}; }).error(), DtlsError::Malformed);
  // 264 is 256 + 8: cut down to one byte it would look like the valid profile 8.
  EXPECT_EQ(with([](DtlsConfig& c) { c.srtp_profiles = {264}; }).error(), DtlsError::Malformed);
  EXPECT_EQ(with([](DtlsConfig& c) { c.srtp_profiles.clear(); }).error(), DtlsError::Malformed);
  EXPECT_EQ(with([](DtlsConfig& c) { c.fingerprints.clear(); }).error(), DtlsError::Malformed);
  EXPECT_EQ(with([](DtlsConfig& c) { c.initial_timeout = Duration::zero(); }).error(), DtlsError::Malformed);
  // One millisecond below the initial timeout of 1000, so the ceiling would lie under the starting
  // value.
  EXPECT_EQ(with([](DtlsConfig& c) { c.max_timeout = Duration::from_millis(999); }).error(), DtlsError::Malformed);
  // The 13-byte record header, 24 bytes of protection and the 12-byte handshake header add up to
  // 49, which leaves no room for a body; 50 leaves one byte.
  EXPECT_EQ(with([](DtlsConfig& c) { c.mtu = 49; }).error(), DtlsError::MtuTooSmall);
  EXPECT_TRUE(with([](DtlsConfig& c) { c.mtu = 50; }));
  // A usable key, but not the one the certificate was made for.
  EXPECT_EQ(with([&](DtlsConfig& c) { c.private_key = peer.key; }).error(), DtlsError::Malformed);
  EXPECT_EQ(with([](DtlsConfig& c) { c.certificate.push_back(0); }).error(), DtlsError::TrailingData);
}

TEST(DtlsEndpoint, ClientSendsItsHelloAndRetransmitsOnTheDoublingTimer) {
  EndpointIdentity me(1), peer(2);
  auto gen = endpoint_entropy();
  // The same seed in a separate generator gives the same first draw, which the client uses as its
  // random.
  auto expected_random = endpoint_entropy().draw();
  auto e = DtlsEndpoint::create(HandshakeRole::Client, me.cert, me.key, {certificate_fingerprint_sha256(peer.cert)},
                                {7, 1}, gen);
  ASSERT_TRUE(e);
  auto& ep = **e;
  EXPECT_FALSE(ep.next_timeout());
  ASSERT_TRUE(ep.start(at(0)));
  auto sent = drain(ep);
  ASSERT_EQ(sent.size(), 1u);
  auto rec = read_record(sent[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->content_type, kHandshake);
  EXPECT_EQ(rec->epoch, 0);
  EXPECT_EQ(rec->sequence, 0u);
  EXPECT_EQ(rec->fragment[0], kClientHello);
  auto hello = parse_handshake_body(kClientHello, rec->fragment.subspan(12));
  ASSERT_TRUE(hello);
  const auto& ch = std::get<ClientHello>(*hello);
  EXPECT_EQ(ch.random, expected_random);
  EXPECT_EQ(ch.cipher_suites, (std::vector<uint16_t>{0xC02B, 0xC02F}));
  EXPECT_TRUE(ch.cookie.empty());
  EXPECT_EQ(find_extension(*ch.extensions, HelloExtension::Kind::UseSrtp)->values, (std::vector<uint16_t>{7, 1}));

  std::vector<uint64_t> sends{0};
  uint64_t now = 0;
  ep.handle_timeout(at(999));  // before the deadline: nothing
  EXPECT_TRUE(drain(ep).empty());
  // Time jumps from deadline to deadline until none is left. The last deadline sends nothing and
  // fails the endpoint, so now goes on past the last entry of sends.
  while (ep.next_timeout()) {
    now = ep.next_timeout()->since_origin().as_millis();
    ep.handle_timeout(at(now));
    auto d = drain(ep);
    if (!d.empty()) {
      sends.push_back(now);
      // The same hello again, with the next record sequence number.
      EXPECT_EQ(read_record(d[0])->sequence, sends.size() - 1);
      // Past the 13-byte record header everything is identical, the handshake message number
      // included; a retransmission renews only the record sequence number.
      EXPECT_EQ(Bytes(d[0].begin() + 13, d[0].end()), Bytes(sent[0].begin() + 13, sent[0].end()));
    }
  }
  // The waits double from 1 s to 32 s, which puts the sixth retransmission at 63 s. The next would
  // be 64 s but is capped at 60 s, hence the end at 123000.
  EXPECT_EQ(sends, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 63000}));
  EXPECT_EQ(now, 123000u);
  EXPECT_EQ(ep.state(), EndpointState::Failed);
  auto ev = events(ep);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<FailedEvent>(ev[0]).failure, (DtlsFailure{FailureKind::Timeout, 0}));
}

TEST(DtlsEndpoint, Alerts) {
  EndpointIdentity me(1), peer(2);
  auto gen = endpoint_entropy();
  // Sends off the first hello and discards it, so whatever is drained later is a reply to the
  // alert under test.
  auto make = [&] {
    auto e = DtlsEndpoint::create(config_for(me, peer, HandshakeRole::Client), gen);
    EXPECT_TRUE(e);
    EXPECT_TRUE((*e)->start(at(0)));
    drain(**e);
    return std::move(*e);
  };
  auto a = make();
  a->receive(record(kAlert, 0, 0, Bytes{1, 90}), at(10));  // user_canceled warning: ignored
  EXPECT_EQ(a->state(), EndpointState::Handshaking);
  a->receive(record(kAlert, 0, 1, Bytes{1, 40, 0}), at(10));  // three bytes: ignored
  EXPECT_EQ(a->state(), EndpointState::Handshaking);
  // The description decides here, not the level: 40 ends the handshake even as a warning, while 90
  // above did not.
  a->receive(record(kAlert, 0, 2, Bytes{1, 40}), at(10));  // warning-level handshake_failure
  EXPECT_EQ(a->state(), EndpointState::Failed);
  auto ev = events(*a);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<FailedEvent>(ev[0]).failure, (DtlsFailure{FailureKind::AlertReceived, 40}));
  EXPECT_TRUE(drain(*a).empty());  // no alert in reply
  EXPECT_FALSE(a->next_timeout());

  auto b = make();
  // Description 0 is close_notify, and it closes the endpoint even at level 2.
  b->receive(record(kAlert, 0, 0, Bytes{2, 0}), at(10));
  EXPECT_EQ(b->state(), EndpointState::Closed);
  auto out = drain(*b);
  ASSERT_EQ(out.size(), 1u);
  // Alert type 0x15, version fefd, epoch 0, sequence 1 because the hello used 0, length 2, then a
  // warning-level close_notify.
  EXPECT_EQ(hex_lower(out[0]), "15fefd000000000000000100020100");
  ev = events(*b);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ClosedEvent>(ev[0]));
  // Once closed, a second close_notify brings neither another reply nor another event.
  b->receive(record(kAlert, 0, 1, Bytes{2, 0}), at(20));
  EXPECT_TRUE(drain(*b).empty());
  EXPECT_TRUE(events(*b).empty());

  auto c = make();
  // Closing from this side sends one alert and raises no event, and a repeated call adds nothing.
  c->close();
  c->close();
  EXPECT_EQ(drain(*c).size(), 1u);
  EXPECT_TRUE(events(*c).empty());
  EXPECT_EQ(c->state(), EndpointState::Closed);
}

TEST(DtlsEndpoint, UndecodableMessageFailsWithAlertAfterEarlierDatagrams) {
  EndpointIdentity me(1), peer(2);
  auto gen = endpoint_entropy();
  auto e = std::move(*DtlsEndpoint::create(config_for(me, peer, HandshakeRole::Client), gen));
  ASSERT_TRUE(e->start(at(0)));
  // A 12-byte datagram is ignored whole.
  e->receive(Bytes(12, 22), at(5));
  EXPECT_EQ(e->state(), EndpointState::Handshaking);
  // A ServerHello that is too short to read.
  e->receive(record(kHandshake, 0, 0, handshake_fragment(kServerHello, 0, Bytes(10, 0))), at(10));
  EXPECT_EQ(e->state(), EndpointState::Failed);
  auto ev = events(*e);
  ASSERT_EQ(ev.size(), 1u);
  // For a decoding failure the code carries the DtlsError, where a received alert would put its
  // description.
  EXPECT_EQ(std::get<FailedEvent>(ev[0]).failure,
            (DtlsFailure{FailureKind::DecodeError, static_cast<uint8_t>(DtlsError::Truncated)}));
  auto out = drain(*e);
  // The hello was never drained, so it is still queued. The alert must not be packed into its
  // datagram but follow in one of its own.
  ASSERT_EQ(out.size(), 2u);  // the hello, then the fatal alert alone
  EXPECT_EQ(out[0][0], kHandshake);
  // Ends in 02 32: fatal, decode_error (50).
  EXPECT_EQ(hex_lower(out[1]), "15fefd000000000000000100020232");
  // A failed endpoint stays silent: neither a late timer nor close sends anything more.
  e->handle_timeout(at(100000));
  e->close();
  EXPECT_TRUE(drain(*e).empty());
}

TEST(DtlsEndpoint, FinishedUnderEpochZeroAndHelloRequestAreIgnored) {
  EndpointIdentity me(1), peer(2);
  auto gen = endpoint_entropy();
  auto e = std::move(*DtlsEndpoint::create(config_for(me, peer, HandshakeRole::Client), gen));
  ASSERT_TRUE(e->start(at(0)));
  e->receive(record(kHandshake, 0, 0, handshake_fragment(kFinished, 0, Bytes(12, 0))), at(10));
  e->receive(record(kHandshake, 0, 1, handshake_fragment(kHelloRequest, 0, {})), at(10));
  EXPECT_EQ(e->state(), EndpointState::Handshaking);
  // Both messages carried number 0. Had either been counted, the real ServerHello with that number
  // would later be taken for a repeat.
  EXPECT_EQ(DtlsEndpointTestAccess::reassembly(*e).next_expected(), 0);
}

// The inputs are arbitrary but fixed: Peer and the endpoint derive matching keys only because both
// start from this value.
MasterSecret sample_master() {
  Bytes pre(32, 3), hash(32, 4), cr(32, 5), sr(32, 6);
  return extended_master_secret(pre, hash, cr, sr);
}

// The server's side of the records, written by a record layer of the test.
struct Peer {
  RecordLayer layer{1200};
  // Installed as the server, so that what this layer writes is what a client endpoint can read.
  Peer() { EXPECT_TRUE(layer.install_keys(key_block(sample_master()), true)); }
  // Every call uses up the next epoch-1 write sequence number. The flush is needed because a
  // record stays in the datagram being filled, where pop_datagram would not find it.
  Bytes sealed(uint8_t type, ByteSpan payload) {
    EXPECT_TRUE(layer.write_record(1, type, payload));
    layer.flush();
    return *layer.pop_datagram();
  }
};

TEST(DtlsEndpoint, EarlyProtectedRecordsAreStashedAndReplayedOnceKeysExist) {
  EndpointIdentity me(1), peer_id(2);
  auto gen = endpoint_entropy();
  auto e = std::move(*DtlsEndpoint::create(config_for(me, peer_id, HandshakeRole::Client), gen));
  ASSERT_TRUE(e->start(at(0)));
  Peer peer;
  Bytes alert = peer.sealed(kAlert, Bytes{1, 40});
  e->receive(alert, at(10));
  EXPECT_EQ(DtlsEndpointTestAccess::records(*e).stash_size(), 1u);
  EXPECT_EQ(e->state(), EndpointState::Handshaking);
  // Gives the endpoint its keys directly, without a handshake message, so the stash stays as it is
  // until the next receive.
  ASSERT_TRUE(DtlsEndpointTestAccess::derive_key_block(*e, sample_master()));
  // A valid record followed by a truncated one: the stash is not replayed.
  Bytes walk_stops = record(kAlert, 0, 5, Bytes{1, 90});
  // Three bytes can't hold a record header, so the walk stops before the end of the datagram. The
  // record in front of them is a harmless user_canceled warning, which keeps the endpoint alive.
  walk_stops.insert(walk_stops.end(), {22, 254, 253});
  e->receive(walk_stops, at(20));
  EXPECT_EQ(DtlsEndpointTestAccess::records(*e).stash_size(), 1u);
  // An empty datagram has nothing left unread, so the walk completes and the stash is replayed.
  // The stored alert now opens and fails the endpoint.
  e->receive({}, at(30));
  EXPECT_EQ(DtlsEndpointTestAccess::records(*e).stash_size(), 0u);
  EXPECT_EQ(e->state(), EndpointState::Failed);
  auto ev = events(*e);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<FailedEvent>(ev[0]).failure, (DtlsFailure{FailureKind::AlertReceived, 40}));
}

TEST(DtlsEndpoint, ConnectedEndpointDeliversApplicationDataAndRefusesRenegotiation) {
  EndpointIdentity me(1), peer_id(2);
  auto gen = endpoint_entropy();
  auto e = std::move(*DtlsEndpoint::create(config_for(me, peer_id, HandshakeRole::Client), gen));
  ASSERT_TRUE(e->start(at(0)));
  drain(*e);
  Peer peer;
  ASSERT_TRUE(DtlsEndpointTestAccess::derive_key_block(*e, sample_master()));
  Bytes early = peer.sealed(kApplicationData, Bytes{1, 2, 3});
  e->receive(early, at(10));  // still handshaking: dropped
  EXPECT_TRUE(events(*e).empty());
  // The profile is refused without finishing the handshake, since the next call with 7 still
  // succeeds.
  EXPECT_EQ(DtlsEndpointTestAccess::finish_keys(*e, sample_master(), 3).error(),
            (DtlsFailure{FailureKind::Internal, static_cast<uint8_t>(DtlsError::Malformed)}));
  ASSERT_TRUE(DtlsEndpointTestAccess::finish_keys(*e, sample_master(), 7));
  EXPECT_EQ(e->state(), EndpointState::Connected);
  EXPECT_FALSE(e->next_timeout());
  auto ev = events(*e);
  ASSERT_EQ(ev.size(), 1u);
  const auto& keyed = std::get<KeyedEvent>(ev[0]);
  EXPECT_EQ(keyed.role, HandshakeRole::Client);
  EXPECT_EQ(keyed.material.profile, 7);
  EXPECT_EQ(keyed.material.client_write_key.size(), 16u);
  EXPECT_EQ(keyed.material.server_write_salt.size(), 12u);

  Bytes data = peer.sealed(kApplicationData, Bytes{4, 5, 6});
  e->receive(data, at(20));
  // The record carries a sequence number the replay window has already marked, so just one event
  // may follow.
  e->receive(data, at(21));  // replayed verbatim: dropped
  ev = events(*e);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<ApplicationDataEvent>(ev[0]).data, (Bytes{4, 5, 6}));

  e->receive(peer.sealed(kHandshake, handshake_fragment(kHelloRequest, 0, {})), at(30));
  auto out = drain(*e);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(hex_lower(ByteSpan(out[0]).first(3)), "15fefd");
  // The alert is readable because this endpoint never wrote a ChangeCipherSpec: the keys came
  // through the test access, so alerts still leave under epoch 0. The value 0x64 is 100.
  EXPECT_EQ(hex_lower(ByteSpan(out[0]).last(2)), "0164");  // warning no_renegotiation
  EXPECT_EQ(e->state(), EndpointState::Connected);
  // Epoch-0 handshake fragments are ignored once connected.
  e->receive(record(kHandshake, 0, 9, handshake_fragment(kClientHello, 0, Bytes(40, 0))), at(40));
  EXPECT_TRUE(drain(*e).empty());
}

TEST(DtlsEndpoint, FlightsAreFragmentedToTheMtu) {
  EndpointIdentity me(1), peer(2);
  auto gen = endpoint_entropy();
  auto e = std::move(*DtlsEndpoint::create(config_for(me, peer, HandshakeRole::Client), gen));
  auto cert = DtlsEndpointTestAccess::build_handshake_message(*e, kCertificate, Bytes(2500, 7));
  ASSERT_TRUE(cert);
  auto done = DtlsEndpointTestAccess::build_handshake_message(*e, kServerHelloDone, {});
  ASSERT_TRUE(done);
  // A 1200-byte datagram holds 13 bytes of record header, 12 of handshake header and 1175 of body.
  // Two of those carry 2350 of the 2500 bytes; the remaining 150 plus 12 make the 162-byte
  // fragment.
  ASSERT_TRUE(DtlsEndpointTestAccess::send_flight(*e, {*cert, *done}, true, at(0)));
  std::vector<size_t> sizes;
  for (const auto& d : drain(*e)) sizes.push_back(d.size());
  // 1187 + 13, 1187 + 13, then 162 + 13 sharing a datagram with the 25-byte ServerHelloDone.
  EXPECT_EQ(sizes, (std::vector<size_t>{1200, 1200, 175 + 25}));
  ASSERT_TRUE(e->next_timeout());
  // Arming the timer at 0 puts the deadline one initial timeout later.
  EXPECT_EQ(*e->next_timeout(), at(1000));
}

}  // namespace
}  // namespace tovrek::dtls
