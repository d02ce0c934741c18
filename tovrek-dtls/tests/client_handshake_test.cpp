// The client role against a scripted server: cookie exchanges, the checks on
// each server message, and how a flight that arrives whole, out of order or
// twice is processed.

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

using namespace testing;

// Reads the first record of the datagram only. The 12 bytes skipped are the handshake header, so
// the hello must sit in a single fragment.
ClientHello hello_in(ByteSpan datagram) {
  auto rec = read_record(datagram);
  EXPECT_TRUE(rec);
  auto m = parse_handshake_body(kClientHello, rec->fragment.subspan(12));
  EXPECT_TRUE(m);
  return std::get<ClientHello>(*m);
}

// A real client facing a server played by the test. The constructor starts the client and keeps
// its first hello, since the server's key exchange signature needs the client random; the *_record
// methods then build each server message, and the tests choose what to deliver and when.
struct ClientFixture {
  Identity me{1}, server_id{2};
  crypto::Entropy gen = generator(41);
  std::unique_ptr<DtlsEndpoint> client;
  ClientHello hello;
  std::array<uint8_t, 32> server_random{};
  crypto::P256PrivateKey server_ephemeral = testing::test_key(77);
  // Numbers the server's records in the order they are built, which need not be the order they are
  // delivered in.
  uint64_t record_seq = 0;

  explicit ClientFixture(std::vector<uint16_t> profiles = {8, 7, 1, 2}) {
    // The client pins the fingerprint server_id has at this moment. Replacing server_id later
    // changes what the server presents, not what the client accepts.
    auto c = DtlsConfig::make(HandshakeRole::Client, me.cert, me.key, {server_id.fingerprint()});
    c.srtp_profiles = std::move(profiles);
    client = std::move(*DtlsEndpoint::create(std::move(c), gen));
    EXPECT_TRUE(client->start(at_ms(0)));
    hello = hello_in(drain(*client).at(0));
    server_random.fill(0x33);
  }

  // An acceptable answer to the default offer and to {7, 1}, as profile 7 is in both. Tests spoil
  // a copy of it to reach one check.
  ServerHello server_hello(uint16_t profile = 7) const {
    ServerHello sh;
    sh.random = server_random;
    sh.cipher_suite = 0xC02B;
    sh.extensions = HelloExtensions{HelloExtension::renegotiation_info(), HelloExtension::extended_master_secret(),
                                    HelloExtension::use_srtp({profile}), HelloExtension::ec_point_formats({0})};
    return sh;
  }
  Bytes record(uint8_t type, uint16_t seq, ByteSpan body) { return handshake_record(type, seq, body, record_seq++); }
  Bytes server_hello_record(const ServerHello& sh, uint16_t seq = 0) {
    Bytes body;
    EXPECT_TRUE(write_server_hello(body, sh));
    return record(kServerHello, seq, body);
  }
  Bytes certificate_record(uint16_t seq = 1) {
    Bytes body;
    EXPECT_TRUE(write_certificate_list(body, {server_id.cert}));
    return record(kCertificate, seq, body);
  }
  // Signs the ephemeral point together with both randoms, read when the method is called. A test
  // that alters server_random after the ServerHello was sent therefore gets a signature the client
  // must reject.
  Bytes key_exchange_record(uint16_t seq = 2) {
    ServerKeyExchange ske;
    auto point = server_ephemeral.public_key().uncompressed();
    ske.point.assign(point.begin(), point.end());
    auto params = server_key_exchange_signed_params(ske, hello.random, server_random);
    ske.signature_bytes = server_id.key.sign_message(*params)->der();
    Bytes body;
    EXPECT_TRUE(write_server_key_exchange(body, ske));
    return record(kServerKeyExchange, seq, body);
  }
  // The default message numbers follow the full flight: 0 hello, 1 certificate, 2 key exchange, 3
  // request, 4 done. A test that leaves one out must renumber those after it.
  Bytes certificate_request_record(uint16_t seq = 3, Bytes types = {64, 1},
                                   std::vector<uint16_t> algorithms = {0x0403}) {
    Bytes body;
    EXPECT_TRUE(write_certificate_request(body, {std::move(types), std::move(algorithms), {}}));
    return record(kCertificateRequest, seq, body);
  }
  Bytes done_record(uint16_t seq = 4) { return record(kServerHelloDone, seq, {}); }

  std::optional<DtlsFailure> failure() { return failure_of(events(*client)); }
  ClientState state() { return DtlsEndpointTestAccess::client(*client).state; }
  // The last two bytes of the last datagram are the alert's level and description, as long as it
  // goes out under epoch 0: "020a" is fatal (2), unexpected_message (10). Empty when nothing was
  // sent.
  std::string last_alert() {
    auto out = drain(*client);
    return out.empty() ? "" : hex_lower(ByteSpan(out.back()).last(2));
  }
};

// Four cookie rounds succeed, each answered by one new hello, and the fifth request ends the
// handshake. In round n the server's message has number n and the client's answer n + 1, because
// the very first hello took 0.
TEST(ClientHandshake, HelloVerifyRequestRestartsWithTheCookieAndAFifthFails) {
  ClientFixture f;
  for (uint16_t n = 0; n < 4; ++n) {
    // Length and fill both change with n, from five bytes of 0 to eight bytes of 3, so a cookie
    // kept from an earlier round would not compare equal.
    Bytes cookie(5 + n, static_cast<uint8_t>(n));
    Bytes body;
    ASSERT_TRUE(write_hello_verify_request(body, {254, 255, cookie}));
    f.client->receive(f.record(kHelloVerifyRequest, n, body), at_ms(10));
    auto out = drain(*f.client);
    ASSERT_EQ(out.size(), 1u);
    auto rec = read_record(out[0]);
    // Offset 4 of the handshake header, after one byte of type and three of length.
    EXPECT_EQ(load_be16(rec->fragment.data() + 4), n + 1);  // the next message_seq
    EXPECT_EQ(rec->sequence, n + 1u);
    ClientHello again = hello_in(out[0]);
    EXPECT_EQ(again.cookie, cookie);
    EXPECT_EQ(again.random, f.hello.random);
    // With the cookie removed the hellos must be equal as a whole, which shows that nothing else
    // changed.
    again.cookie.clear();
    EXPECT_EQ(again, f.hello);
    EXPECT_EQ(f.state(), ClientState::AwaitServerHello);
    // The transcript begins with this hello alone.
    Sha256Hasher expected;
    // The hash is rebuilt from this hello only. The client's own hasher is copied before finish,
    // so its running transcript is left as it was for the next round.
    ASSERT_TRUE(add_to_transcript(expected, kClientHello, n + 1, rec->fragment.subspan(12)));
    EXPECT_EQ(Sha256Hasher(DtlsEndpointTestAccess::transcript(*f.client)).finish(), expected.finish());
  }
  Bytes body;
  ASSERT_TRUE(write_hello_verify_request(body, {254, 255, Bytes(4, 9)}));
  f.client->receive(f.record(kHelloVerifyRequest, 4, body), at_ms(20));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::UnexpectedMessage, 0}));
  EXPECT_EQ(f.last_alert(), "020a");
}

// One edit to a good ServerHello, with the failure kind and the alert description it must cause.
struct HelloCase {
  const char* name;
  std::function<void(ServerHello&)> change;
  FailureKind kind;
  uint8_t alert;
};

TEST(ClientHandshake, RefusesServerHellosOutsideItsOffer) {
  // The inner lambda captures by value because it is stored in the table and runs after the
  // arguments of set_srtp are gone.
  auto set_srtp = [](std::vector<uint16_t> profiles, Bytes mki) {
    return [=](ServerHello& sh) {
      for (auto& e : *sh.extensions)
        if (e.kind == HelloExtension::Kind::UseSrtp) e = HelloExtension::use_srtp(profiles, mki);
    };
  };
  auto drop = [](uint16_t type) {
    return [type](ServerHello& sh) {
      std::erase_if(*sh.extensions, [type](const HelloExtension& e) { return e.type == type; });
    };
  };
  // The edits are kept small so that the kind points at one check. A hello with no extensions at
  // all lacks both use_srtp and extended master secret; the expected kind settles that the latter
  // is reported.
  std::vector<HelloCase> cases = {
      {"supported_groups", [](ServerHello& sh) { sh.extensions->push_back(HelloExtension::supported_groups({23})); },
       FailureKind::UnsupportedExtension, 110},
      {"an unknown extension", [](ServerHello& sh) { sh.extensions->push_back(HelloExtension::unknown(35, {})); },
       FailureKind::UnsupportedExtension, 110},
      {"profile not offered", set_srtp({2}, {}), FailureKind::IllegalParameter, 47},
      {"two profiles", set_srtp({7, 1}, {}), FailureKind::IllegalParameter, 47},
      {"an MKI", set_srtp({7}, {1}), FailureKind::IllegalParameter, 47},
      {"no use_srtp", drop(14), FailureKind::NoSrtpProfile, 40},
      {"no extended master secret", drop(23), FailureKind::NoExtendedMasterSecret, 40},
      {"no extensions", [](ServerHello& sh) { sh.extensions.reset(); }, FailureKind::NoExtendedMasterSecret, 40},
      {"DTLS 1.0", [](ServerHello& sh) { sh.version_minor = 255; }, FailureKind::ProtocolVersion, 70},
      {"a CBC suite", [](ServerHello& sh) { sh.cipher_suite = 0xC023; }, FailureKind::IllegalParameter, 47},
      {"compressed points only",
       [](ServerHello& sh) {
         for (auto& e : *sh.extensions)
           if (e.kind == HelloExtension::Kind::EcPointFormats) e.bytes = {1};
       },
       FailureKind::IllegalParameter, 47},
      {"renegotiated_connection",
       [](ServerHello& sh) {
         // The field holds verify data of an earlier handshake, so in a first handshake it has to
         // be empty.
         for (auto& e : *sh.extensions)
           if (e.kind == HelloExtension::Kind::RenegotiationInfo) e.bytes = {1};
       },
       FailureKind::RenegotiationInfo, 40},
  };
  for (const auto& c : cases) {
    // The narrower offer matters: profile 2 is in the fixture's default list and would be accepted
    // there. Profiles 7 and 1 are both offered here, so that case fails only because the server
    // chose two.
    ClientFixture f({7, 1});
    ServerHello sh = f.server_hello();
    c.change(sh);
    f.client->receive(f.server_hello_record(sh), at_ms(10));
    EXPECT_EQ(f.failure(), (DtlsFailure{c.kind, 0})) << c.name;
    // Level 2 is fatal; description 47, for example, gives "022f".
    EXPECT_EQ(f.last_alert(), hex_lower(Bytes{2, c.alert})) << c.name;
  }
}

// The RSA suite is one the client offers, so the ServerHello passes and the state moves on. The
// conflict shows only when the certificate turns out to hold an ECDSA key; 0x2b is
// unsupported_certificate.
TEST(ClientHandshake, RsaSuiteWithAnEcdsaCertificateFailsAtTheCertificate) {
  ClientFixture f;
  ServerHello sh = f.server_hello();
  sh.cipher_suite = 0xC02F;
  f.client->receive(f.server_hello_record(sh), at_ms(10));
  EXPECT_EQ(f.state(), ClientState::AwaitCertificate);
  f.client->receive(f.certificate_record(), at_ms(10));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::UnsupportedCertificate, 0}));
  EXPECT_EQ(f.last_alert(), "022b");
}

TEST(ClientHandshake, WrongFingerprintIsBadCertificate) {
  ClientFixture f;
  f.server_id = Identity(3);  // the server presents another certificate
  f.client->receive(f.server_hello_record(f.server_hello()), at_ms(10));
  f.client->receive(f.certificate_record(), at_ms(10));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::BadCertificate, 0}));
  EXPECT_EQ(f.last_alert(), "022a");
}

TEST(ClientHandshake, ServerWithoutCertificateRequestIsCertificateMissing) {
  ClientFixture f;
  Bytes flight = f.server_hello_record(f.server_hello());
  // The done message takes number 3, the request's usual place. With its default of 4 it would
  // leave a gap, and the client would wait for message 3 instead of noticing that no request came.
  for (Bytes r : {f.certificate_record(), f.key_exchange_record(), f.done_record(3)})
    flight.insert(flight.end(), r.begin(), r.end());
  f.client->receive(flight, at_ms(10));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::CertificateMissing, 0}));
  EXPECT_EQ(f.last_alert(), "0228");
}

TEST(ClientHandshake, CertificateRequestWithoutEcdsaIsNoCommonParameters) {
  ClientFixture f;
  Bytes flight = f.server_hello_record(f.server_hello());
  // The type list holds only 1 while the signature algorithm stays acceptable, so the missing
  // ECDSA type alone is enough to refuse. No done message follows: the failure comes at the
  // request itself.
  for (Bytes r : {f.certificate_record(), f.key_exchange_record(), f.certificate_request_record(3, {1}, {0x0403})})
    flight.insert(flight.end(), r.begin(), r.end());
  f.client->receive(flight, at_ms(10));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::NoCommonParameters, 0}));
}

TEST(ClientHandshake, ForgedKeyExchangeSignatureIsBadSignature) {
  ClientFixture f;
  f.client->receive(f.server_hello_record(f.server_hello()), at_ms(10));
  f.client->receive(f.certificate_record(), at_ms(10));
  // The ServerHello has already gone out with the old value, so the client verifies against that
  // one while the signature covers the changed one. The alert is decrypt_error (0x33).
  f.server_random[0] ^= 1;  // signed over another random
  f.client->receive(f.key_exchange_record(), at_ms(10));
  EXPECT_EQ(f.failure(), (DtlsFailure{FailureKind::BadSignature, 0}));
  EXPECT_EQ(f.last_alert(), "0233");
}

// A whole server flight in one datagram is processed in one run and answered
// with the second flight; the same flight delivered record by record in
// reverse order is answered only once its first message arrives.
TEST(ClientHandshake, ServerFlightWholeOrOutOfOrder) {
  for (bool reversed : {false, true}) {
    ClientFixture f;
    std::vector<Bytes> records = {f.server_hello_record(f.server_hello()), f.certificate_record(),
                                  f.key_exchange_record(), f.certificate_request_record(), f.done_record()};
    if (!reversed) {
      Bytes flight;
      for (const auto& r : records) flight.insert(flight.end(), r.begin(), r.end());
      f.client->receive(flight, at_ms(10));
    } else {
      // Visits indices 4, 3, 2 and 1: the test compares before the decrement takes effect, so the
      // loop ends without delivering index 0.
      for (size_t i = records.size(); i-- > 1;) {
        f.client->receive(records[i], at_ms(10));
        // Message 0 is still missing, so the later ones are held: no reply, no change of state.
        EXPECT_TRUE(drain(*f.client).empty());
        EXPECT_EQ(f.state(), ClientState::AwaitServerHello);
      }
      f.client->receive(records[0], at_ms(10));
    }
    EXPECT_EQ(f.state(), ClientState::AwaitFinished) << reversed;
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    bool change_cipher_spec = false, protected_record = false;
    for (const auto& d : drain(*f.client)) {
      for (auto m : epoch0_messages(d)) sent.push_back(m);
      ByteSpan rest = d;
      // The walk steps by header plus fragment and ends when read_record finds no further record.
      // The flags gather over all datagrams, since the flight may span several.
      while (auto rec = read_record(rest)) {
        rest = rest.subspan(rec->whole.size());
        change_cipher_spec |= rec->content_type == kChangeCipherSpec;
        protected_record |= rec->epoch == 1;
      }
    }
    // The Finished is missing from this list because it travels under epoch 1; protected_record
    // stands for it.
    EXPECT_EQ(sent, (std::vector<std::pair<uint8_t, uint16_t>>{
                        {kCertificate, 1}, {kClientKeyExchange, 2}, {kCertificateVerify, 3}}));
    EXPECT_TRUE(change_cipher_spec);
    EXPECT_TRUE(protected_record);  // the Finished
    // The client still waits for the server's Finished, so its flight must stay armed for
    // retransmission.
    EXPECT_TRUE(f.client->next_timeout());
    EXPECT_TRUE(events(*f.client).empty());
  }
}

// Finished values are compared over all 12 bytes: one wrong last byte of the
// value the server must send fails the client with decrypt_error; one wrong
// value the server expects fails the server the same way.
TEST(Handshake, WrongFinishedIsBadFinishedOnEitherSide) {
  for (bool at_client : {true, false}) {
    Pair p;
    auto c = p.client_config();
    // The split lets the server work through the earlier messages, and so hold its master secret,
    // before the datagram with the Finished arrives; the loop below needs that gap.
    c.mtu = 200;  // the second flight in several datagrams, the Finished last
    auto s = p.server_config();
    s.cookie_exchange = false;
    p.create(c, s);
    ASSERT_TRUE(p.client->start(at_ms(0)));
    p.shuttle(*p.client, *p.server, 0);
    p.shuttle(*p.server, *p.client, 1);
    // Index 11 is the last of the 12 bytes. The client already holds the value at this point,
    // before the server's final flight is delivered.
    if (at_client) DtlsEndpointTestAccess::client(*p.client).expected_finished[11] ^= 1;
    for (auto& d : drain(*p.client)) {
      auto& server = DtlsEndpointTestAccess::server(*p.server);
      // A changed master secret makes the server compute another Finished than the client sent.
      // XOR undoes itself, so the flip has to happen for one datagram only: just the last may find
      // the server in AwaitFinished.
      if (!at_client && server.state == ServerState::AwaitFinished) server.master.secret.mutable_span()[11] ^= 1;
      p.server->receive(d, at_ms(1));
    }
    if (at_client) p.shuttle(*p.server, *p.client, 1);
    DtlsEndpoint& failed = at_client ? *p.client : *p.server;
    EXPECT_EQ(failed.state(), EndpointState::Failed) << at_client;
    EXPECT_EQ(failure_of(events(failed)), (DtlsFailure{FailureKind::BadFinished, 0}));
    // decrypt_error: the client has switched to epoch 1 and protects it.
    auto out = drain(failed);
    ASSERT_FALSE(out.empty());
    auto rec = read_record(out.back());
    EXPECT_EQ(rec->content_type, kAlert);
    // The client's alert is encrypted, so only its type and epoch can be read. The server fails
    // before its own ChangeCipherSpec, so its alert is in the clear and the bytes can be compared.
    if (at_client) {
      EXPECT_EQ(rec->epoch, 1);
    } else {
      EXPECT_EQ(hex_lower(rec->fragment), "0233");
    }
  }
}

// The first flight is kept aside so that it can be delivered again after the client is connected,
// when neither it nor the final flight may cause output.
TEST(Handshake, ServerFlightFitsOneDatagramAndKeyedClientIgnoresRepeats) {
  Pair p;
  auto s = p.server_config();
  s.cookie_exchange = false;
  p.create(p.client_config(), s);
  ASSERT_TRUE(p.client->start(at_ms(0)));
  p.shuttle(*p.client, *p.server, 0);
  auto flight = drain(*p.server);
  ASSERT_EQ(flight.size(), 1u);
  EXPECT_EQ(epoch0_messages(flight[0]).size(), 5u);
  p.client->receive(flight[0], at_ms(1));
  EXPECT_EQ(DtlsEndpointTestAccess::client(*p.client).state, ClientState::AwaitFinished);
  p.shuttle(*p.client, *p.server, 0);
  auto final_flight = drain(*p.server);
  for (auto& d : final_flight) p.client->receive(d, at_ms(2));
  ASSERT_EQ(p.client->state(), EndpointState::Connected);
  // Taking the keyed event here leaves the queue empty, so the later check would reveal a second
  // one.
  ASSERT_TRUE(keyed(events(*p.client)));
  // The final flight and the first flight again: nothing is processed or sent.
  for (auto& d : final_flight) p.client->receive(d, at_ms(2000));
  p.client->receive(flight[0], at_ms(2000));
  EXPECT_TRUE(drain(*p.client).empty());
  EXPECT_TRUE(events(*p.client).empty());
  EXPECT_EQ(p.client->state(), EndpointState::Connected);
  // The connected server answers a repeated client flight with its final flight.
  EXPECT_EQ(p.server->state(), EndpointState::Connected);
}

TEST(Handshake, ServerRefusesAClientCertificateThatMatchesNoFingerprint) {
  Pair p;
  auto s = p.server_config();
  // Identity 3 takes no part in the handshake, so the client's genuine certificate matches no
  // pinned fingerprint.
  s.fingerprints = {Identity(3).fingerprint()};
  p.create(p.client_config(), s);
  p.run();
  EXPECT_EQ(p.server->state(), EndpointState::Failed);
  // The side that refuses reports the reason with code 0; the side that is told reports
  // AlertReceived with the alert number as the code.
  EXPECT_EQ(failure_of(p.server_events), (DtlsFailure{FailureKind::BadCertificate, 0}));
  // The client hears the fatal bad_certificate alert.
  EXPECT_EQ(failure_of(p.client_events), (DtlsFailure{FailureKind::AlertReceived, 42}));
}

}  // namespace
}  // namespace tovrek::dtls
