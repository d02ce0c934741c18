// The server role fed hand-made ClientHellos: the cookie exchange (bound to
// the client's address), the hello checks and the choice of profile.

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

using namespace testing;

ClientHello good_hello(std::vector<uint16_t> profiles = {1, 7}) {
  ClientHello h;
  h.random.fill(0x5A);
  h.cipher_suites = {0xC02B, 0xC02F};
  h.compression_methods = {0};
  h.extensions = *build_hello_extensions(profiles);
  return h;
}

Bytes hello_datagram(const ClientHello& h, uint16_t message_seq, uint64_t record_seq) {
  Bytes body;
  EXPECT_TRUE(write_client_hello(body, h));
  Bytes payload;
  uint32_t len = static_cast<uint32_t>(body.size());
  write_handshake_header({kClientHello, len, message_seq, 0, len}, payload);
  payload.insert(payload.end(), body.begin(), body.end());
  RecordHeader rh;
  rh.content_type = kHandshake;
  rh.sequence = record_seq;
  rh.length = static_cast<uint16_t>(payload.size());
  Bytes out;
  EXPECT_TRUE(write_record_header(rh, out));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The first handshake message of a datagram: its record, header and body.
struct FirstMessage {
  RecordHeader record;
  HandshakeHeader header;
  HandshakeMessage message;
};
FirstMessage first_message(ByteSpan datagram) {
  auto rec = read_record(datagram);
  EXPECT_TRUE(rec);
  ByteReader r(rec->fragment);
  auto h = read_handshake_header(r);
  EXPECT_TRUE(h);
  auto m = parse_handshake_body(h->msg_type, *r.bytes(h->fragment_length));
  EXPECT_TRUE(m) << int(h->msg_type);
  return {*rec, *h, *m};
}

struct ServerFixture {
  Identity me{2}, peer{1};
  crypto::Entropy gen = generator(31);
  std::unique_ptr<DtlsEndpoint> server;
  explicit ServerFixture(bool cookie_exchange = true, std::vector<uint16_t> profiles = {8, 7, 1, 2}) {
    auto c = DtlsConfig::make(HandshakeRole::Server, me.cert, me.key, {peer.fingerprint()});
    c.cookie_exchange = cookie_exchange;
    c.srtp_profiles = std::move(profiles);
    server = std::move(*DtlsEndpoint::create(std::move(c), gen));
  }
  ServerRoleData& data() { return DtlsEndpointTestAccess::server(*server); }
};

const SocketAddress kAlice = *SocketAddress::parse("192.0.2.1:5000");
const SocketAddress kMallory = *SocketAddress::parse("192.0.2.66:5000");

TEST(ServerHandshake, HelloVerifyRequestMirrorsTheHelloAndChangesNothing) {
  ServerFixture f;
  ClientHello h = good_hello();
  f.server->receive(hello_datagram(h, 0, 5), kAlice, at_ms(0));
  auto out = drain(*f.server);
  ASSERT_EQ(out.size(), 1u);
  auto hvr = first_message(out[0]);
  EXPECT_EQ(hvr.record.sequence, 5u);
  EXPECT_EQ(hvr.record.version_minor, 253);
  EXPECT_EQ(hvr.header.msg_type, kHelloVerifyRequest);
  EXPECT_EQ(hvr.header.message_seq, 0);
  const auto& v = std::get<HelloVerifyRequest>(hvr.message);
  EXPECT_EQ(v.version_minor, 255);  // DTLS 1.0 in the HelloVerifyRequest
  ASSERT_EQ(v.cookie.size(), 32u);
  EXPECT_EQ(f.data().state, ServerState::AwaitClientHello);
  EXPECT_EQ(DtlsEndpointTestAccess::next_send_seq(*f.server), 0);
  EXPECT_EQ(DtlsEndpointTestAccess::reassembly(*f.server).next_expected(), 0);
  EXPECT_EQ(DtlsEndpointTestAccess::records(*f.server).epoch0_write_sequence, 0u);
  EXPECT_FALSE(f.server->next_timeout());  // the client retransmits, not the server

  // The hello with the cookie (message_seq 1) is accepted: the ServerHello has
  // message_seq 1 and the hello's record sequence number.
  h.cookie = v.cookie;
  f.server->receive(hello_datagram(h, 1, 9), kAlice, at_ms(10));
  out = drain(*f.server);
  ASSERT_FALSE(out.empty());
  auto sh = first_message(out[0]);
  EXPECT_EQ(sh.header.msg_type, kServerHello);
  EXPECT_EQ(sh.header.message_seq, 1);
  EXPECT_EQ(sh.record.sequence, 9u);
  EXPECT_EQ(f.data().state, ServerState::AwaitCertificate);
  EXPECT_EQ(DtlsEndpointTestAccess::reassembly(*f.server).next_expected(), 2);
  EXPECT_TRUE(f.server->next_timeout());
}

// The cookie covers the client's transport address: a cookie sent to one
// address does not let a hello from another address through.
TEST(ServerHandshake, CookieIsBoundToTheClientAddress) {
  ServerFixture f;
  ClientHello h = good_hello();
  f.server->receive(hello_datagram(h, 0, 0), kAlice, at_ms(0));
  h.cookie = std::get<HelloVerifyRequest>(first_message(drain(*f.server)[0]).message).cookie;

  f.server->receive(hello_datagram(h, 1, 1), kMallory, at_ms(1));
  auto out = drain(*f.server);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(first_message(out[0]).header.msg_type, kHelloVerifyRequest);
  f.server->receive(hello_datagram(h, 1, 1), at_ms(2));  // no address: the empty identity
  EXPECT_EQ(first_message(drain(*f.server)[0]).header.msg_type, kHelloVerifyRequest);
  SocketAddress other_port = kAlice;
  other_port.set_port(5001);
  f.server->receive(hello_datagram(h, 1, 1), other_port, at_ms(3));
  EXPECT_EQ(first_message(drain(*f.server)[0]).header.msg_type, kHelloVerifyRequest);
  EXPECT_EQ(f.data().state, ServerState::AwaitClientHello);

  f.server->receive(hello_datagram(h, 1, 1), kAlice, at_ms(4));
  EXPECT_EQ(first_message(drain(*f.server)[0]).header.msg_type, kServerHello);
  EXPECT_EQ(f.data().state, ServerState::AwaitCertificate);
}

// A server that took another's cookie secret accepts the cookie the other
// handed out; one that did not answers it with a cookie of its own. Either
// waits for a hello until it takes one.
TEST(ServerHandshake, ACookieSecretTakenFromAnotherServerPassesItsCookies) {
  ServerFixture first;
  ClientHello h = good_hello();
  first.server->receive(hello_datagram(h, 0, 0), kAlice, at_ms(0));
  h.cookie = std::get<HelloVerifyRequest>(first_message(drain(*first.server)[0]).message).cookie;
  EXPECT_TRUE(first.server->awaiting_hello());

  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "secret taken" : "secret of its own");
    crypto::Entropy other = generator(32);
    auto second = std::move(*DtlsEndpoint::create(
        DtlsConfig::make(HandshakeRole::Server, first.me.cert, first.me.key, {first.peer.fingerprint()}), other));
    if (shared) second->take_cookie_secret_of(*first.server);
    second->receive(hello_datagram(h, 1, 1), kAlice, at_ms(1));
    EXPECT_EQ(first_message(drain(*second)[0]).header.msg_type, shared ? kServerHello : kHelloVerifyRequest);
    EXPECT_EQ(second->awaiting_hello(), !shared);
  }
}

TEST(ServerHandshake, CookieIdentityIsFamilyAddressAndPort) {
  EXPECT_EQ(hex_lower(client_identity_of(kAlice)), "04c00002011388");
  EXPECT_EQ(hex_lower(client_identity_of(*SocketAddress::parse("[2001:db8::1]:443"))),
            "0620010db800000000000000000000000101bb");
}

TEST(ServerHandshake, WrongOrShortCookieDrawsAnotherHelloVerifyRequest) {
  ServerFixture f;
  ClientHello h = good_hello();
  f.server->receive(hello_datagram(h, 0, 0), kAlice, at_ms(0));
  Bytes cookie = std::get<HelloVerifyRequest>(first_message(drain(*f.server)[0]).message).cookie;
  Bytes flipped = cookie;
  flipped[31] ^= 1;
  Bytes short_cookie(cookie.begin(), cookie.end() - 1);
  for (const Bytes& c : {flipped, short_cookie}) {
    h.cookie = c;
    f.server->receive(hello_datagram(h, 1, 1), kAlice, at_ms(1));
    auto out = drain(*f.server);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(first_message(out[0]).header.msg_type, kHelloVerifyRequest);
  }
  // A changed random invalidates the cookie too.
  h.cookie = cookie;
  h.random[0] ^= 1;
  f.server->receive(hello_datagram(h, 1, 1), kAlice, at_ms(2));
  EXPECT_EQ(first_message(drain(*f.server)[0]).header.msg_type, kHelloVerifyRequest);
  EXPECT_EQ(f.data().state, ServerState::AwaitClientHello);
}

TEST(ServerHandshake, WithoutCookieExchangeTheFirstHelloIsAccepted) {
  ServerFixture f(false);
  f.server->receive(hello_datagram(good_hello(), 0, 3), at_ms(0));
  auto sh = first_message(drain(*f.server)[0]);
  EXPECT_EQ(sh.header.msg_type, kServerHello);
  EXPECT_EQ(sh.header.message_seq, 0);
  EXPECT_EQ(sh.record.sequence, 3u);
}

TEST(ServerHandshake, ChoosesItsFirstPreferenceTheClientOffers) {
  ServerFixture f(false, {8, 7, 1, 2});
  f.server->receive(hello_datagram(good_hello({1, 7}), 0, 0), at_ms(0));
  auto sh = std::get<ServerHello>(first_message(drain(*f.server)[0]).message);
  ASSERT_TRUE(sh.extensions);
  auto* srtp = find_extension(*sh.extensions, HelloExtension::Kind::UseSrtp);
  ASSERT_TRUE(srtp);
  EXPECT_EQ(srtp->values, (std::vector<uint16_t>{7}));
  EXPECT_TRUE(srtp->bytes.empty());
  EXPECT_EQ(sh.cipher_suite, 0xC02B);
  EXPECT_TRUE(sh.session_id.empty());
  // The extensions in order: renegotiation_info (the client sent one), EMS,
  // use_srtp, ec_point_formats (the client sent them).
  std::vector<uint16_t> types;
  for (const auto& e : *sh.extensions) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<uint16_t>{0xff01, 23, 14, 11}));
}

TEST(ServerHandshake, RenegotiationInfoAnswersTheScsvOrTheExtension) {
  auto reneg_in_reply = [](ClientHello h) {
    ServerFixture f(false);
    f.server->receive(hello_datagram(h, 0, 0), at_ms(0));
    auto sh = std::get<ServerHello>(first_message(drain(*f.server)[0]).message);
    auto* ri = find_extension(*sh.extensions, HelloExtension::Kind::RenegotiationInfo);
    if (ri) {
      EXPECT_TRUE(ri->bytes.empty());
    }
    return ri != nullptr;
  };
  ClientHello neither = good_hello();
  std::erase_if(*neither.extensions, [](const HelloExtension& e) { return e.type == 0xff01; });
  EXPECT_FALSE(reneg_in_reply(neither));
  ClientHello scsv = neither;
  scsv.cipher_suites.push_back(0x00FF);
  EXPECT_TRUE(reneg_in_reply(scsv));
  EXPECT_TRUE(reneg_in_reply(good_hello()));
}

struct RefusedHello {
  const char* name;
  std::function<void(ClientHello&)> change;
  FailureKind kind;
  uint8_t alert;
};

TEST(ServerHandshake, RefusesHellosItCannotServe) {
  auto drop_ext = [](uint16_t type) {
    return [type](ClientHello& h) {
      std::erase_if(*h.extensions, [type](const HelloExtension& e) { return e.type == type; });
    };
  };
  std::vector<RefusedHello> cases = {
      {"only ECDHE-RSA", [](ClientHello& h) { h.cipher_suites = {0xC02F}; }, FailureKind::NoCommonParameters, 40},
      {"no extended master secret", drop_ext(23), FailureKind::NoExtendedMasterSecret, 40},
      {"no extensions at all", [](ClientHello& h) { h.extensions.reset(); }, FailureKind::NoExtendedMasterSecret,
       40},
      {"DTLS 1.0", [](ClientHello& h) { h.version_minor = 255; }, FailureKind::ProtocolVersion, 70},
      {"no null compression", [](ClientHello& h) { h.compression_methods = {1}; }, FailureKind::IllegalParameter,
       47},
      {"no use_srtp", drop_ext(14), FailureKind::NoSrtpProfile, 40},
      {"no common profile", [](ClientHello& h) { *h.extensions = *build_hello_extensions({2}); },
       FailureKind::NoSrtpProfile, 40},
      {"no signature_algorithms", drop_ext(13), FailureKind::NoCommonParameters, 40},
      {"renegotiated_connection",
       [](ClientHello& h) {
         for (auto& e : *h.extensions)
           if (e.type == 0xff01) e.bytes = {1, 2, 3};
       },
       FailureKind::RenegotiationInfo, 40},
  };
  for (const auto& c : cases) {
    ServerFixture f(false, {8, 7, 1});
    ClientHello h = good_hello();
    c.change(h);
    f.server->receive(hello_datagram(h, 0, 0), at_ms(0));
    EXPECT_EQ(f.server->state(), EndpointState::Failed) << c.name;
    EXPECT_EQ(failure_of(events(*f.server)), (DtlsFailure{c.kind, 0})) << c.name;
    auto out = drain(*f.server);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(hex_lower(out[0]), "15fefd00000000000000000002" + hex_lower(Bytes{2, c.alert})) << c.name;
  }
}

TEST(ServerHandshake, RecordSequenceBeyondTwoToThe47IsRefused) {
  ServerFixture f(false);
  f.server->receive(hello_datagram(good_hello(), 0, (uint64_t{1} << 47) + 1), at_ms(0));
  EXPECT_EQ(failure_of(events(*f.server)), (DtlsFailure{FailureKind::IllegalParameter, 0}));
  ServerFixture g(false);
  g.server->receive(hello_datagram(good_hello(), 0, uint64_t{1} << 47), at_ms(0));
  EXPECT_EQ(g.server->state(), EndpointState::Handshaking);
}

Bytes handshake_datagram(const HandshakeHeader& h, ByteSpan data, uint64_t record_seq = 0) {
  Bytes payload;
  write_handshake_header(h, payload);
  payload.insert(payload.end(), data.begin(), data.end());
  RecordHeader rh;
  rh.content_type = kHandshake;
  rh.sequence = record_seq;
  rh.length = static_cast<uint16_t>(payload.size());
  Bytes out;
  EXPECT_TRUE(write_record_header(rh, out));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ServerHandshake, MalformedOrFragmentedHellosAreIgnoredBeforeTheCookie) {
  ServerFixture f;
  Bytes body;
  ASSERT_TRUE(write_client_hello(body, good_hello()));
  uint32_t len = static_cast<uint32_t>(body.size());
  // The first half of a fragmented hello.
  f.server->receive(handshake_datagram({kClientHello, len, 0, 0, len / 2}, ByteSpan(body).first(len / 2)), kAlice,
                    at_ms(0));
  // A whole hello that does not parse.
  f.server->receive(handshake_datagram({kClientHello, 20, 0, 0, 20}, ByteSpan(body).first(20)), kAlice, at_ms(0));
  // Another message type.
  f.server->receive(handshake_datagram({kCertificate, 3, 0, 0, 3}, Bytes{0, 0, 0}), kAlice, at_ms(0));
  // A fatal alert before the cookie.
  Bytes alert = {21, 254, 253, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 2, 40};
  f.server->receive(alert, kAlice, at_ms(0));
  EXPECT_TRUE(drain(*f.server).empty());
  EXPECT_EQ(f.server->state(), EndpointState::Handshaking);
  EXPECT_TRUE(events(*f.server).empty());
}

// A hello cut in two (231 and the rest, as a 256-byte MTU cuts it) is put
// back together, whichever piece comes first; the answer carries the
// sequence number of the record that completed it.
TEST(ServerHandshake, FragmentedHellosAreReassembled) {
  ServerFixture f;
  ClientHello h = good_hello();
  auto pieces = [&](uint16_t message_seq, uint64_t first_record, bool reversed) {
    Bytes body;
    EXPECT_TRUE(write_client_hello(body, h));
    uint32_t len = static_cast<uint32_t>(body.size()), cut = 231;
    EXPECT_GT(len, cut);
    Bytes head = handshake_datagram({kClientHello, len, message_seq, 0, cut}, ByteSpan(body).first(cut), first_record);
    Bytes tail = handshake_datagram({kClientHello, len, message_seq, cut, len - cut}, ByteSpan(body).subspan(cut),
                                    first_record + 1);
    if (reversed) std::swap(head, tail);
    head.insert(head.end(), tail.begin(), tail.end());  // both records in one datagram
    return head;
  };
  HelloExtension server_name;  // an extension the server does not read, to make the hello long enough
  server_name.bytes = Bytes(180, 0x61);
  h.extensions->push_back(server_name);
  f.server->receive(pieces(0, 3, false), kAlice, at_ms(0));
  auto out = drain(*f.server);
  ASSERT_EQ(out.size(), 1u);
  auto hvr = first_message(out[0]);
  EXPECT_EQ(hvr.header.msg_type, kHelloVerifyRequest);
  EXPECT_EQ(hvr.record.sequence, 4u);
  EXPECT_EQ(DtlsEndpointTestAccess::reassembly(*f.server).held(), 0u);

  h.cookie = std::get<HelloVerifyRequest>(hvr.message).cookie;
  f.server->receive(pieces(1, 7, true), kAlice, at_ms(10));
  out = drain(*f.server);
  ASSERT_FALSE(out.empty());
  auto sh = first_message(out[0]);
  EXPECT_EQ(sh.header.msg_type, kServerHello);
  EXPECT_EQ(sh.header.message_seq, 1);
  EXPECT_EQ(sh.record.sequence, 7u);
  EXPECT_EQ(f.data().state, ServerState::AwaitCertificate);
  EXPECT_EQ(DtlsEndpointTestAccess::reassembly(*f.server).next_expected(), 2);
}

TEST(ServerHandshake, KeyExchangeWithoutCertificateIsCertificateMissing) {
  ServerFixture f(false);
  f.server->receive(hello_datagram(good_hello(), 0, 0), at_ms(0));
  drain(*f.server);
  Bytes body;
  auto point = testing::test_key(9).public_key().uncompressed();
  ASSERT_TRUE(write_u8_prefixed(body, point, 65, 65));
  Bytes payload;
  write_handshake_header({kClientKeyExchange, 66, 1, 0, 66}, payload);
  payload.insert(payload.end(), body.begin(), body.end());
  RecordHeader rh;
  rh.content_type = kHandshake;
  rh.sequence = 1;
  rh.length = static_cast<uint16_t>(payload.size());
  Bytes d;
  ASSERT_TRUE(write_record_header(rh, d));
  d.insert(d.end(), payload.begin(), payload.end());
  f.server->receive(d, at_ms(5));
  EXPECT_EQ(failure_of(events(*f.server)), (DtlsFailure{FailureKind::CertificateMissing, 0}));
  auto out = drain(*f.server);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(hex_lower(ByteSpan(out[0]).last(2)), "0228");
}

}  // namespace
}  // namespace tovrek::dtls
