// Handshakes with the openssl command over loopback UDP: our client against
// s_server, our server (with its cookie exchange) against s_client, and the
// exported SRTP keying material against what openssl prints for
// EXTRACTOR-dtls_srtp. Every wait is bounded and the peer is killed on every
// path; without the openssl command the tests skip.

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "testing/openssl.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using tovrek::testing::ChildProcess;
using tovrek::testing::Deadline;
using tovrek::testing::OpensslCli;
using tovrek::testing::UdpSocket;
using Clock = std::chrono::steady_clock;

std::string program() { return OpensslCli::program().value_or(""); }

// An openssl peer in `dir`; its standard input stays open (s_client quits
// at its end) and its standard error goes with its output.
ChildProcess openssl_peer(std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), program());
  return ChildProcess(std::move(args), {.dir = dir, .stdin_pipe = true, .merge_stderr = true});
}

std::string profile_name(uint16_t p) {
  switch (p) {
    case 1: return "SRTP_AES128_CM_SHA1_80";
    case 2: return "SRTP_AES128_CM_SHA1_32";
    case 7: return "SRTP_AEAD_AES_128_GCM";
    default: return "SRTP_AEAD_AES_256_GCM";
  }
}

// The exporter output as openssl prints it: client key, server key, client
// salt, server salt, in upper-case hex.
std::string exported_hex(const SrtpKeyingMaterial& m) {
  Bytes all;
  for (const SecretBytes* s : {&m.client_write_key, &m.server_write_key, &m.client_write_salt, &m.server_write_salt})
    all.insert(all.end(), s->span().begin(), s->span().end());
  return hex_upper(all);
}

size_t export_length(uint16_t profile) {
  auto l = *srtp_profile_lengths(profile);
  return 2 * (l.key + l.salt);
}

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Relays between our client and s_server until the client leaves Handshaking
// or ten seconds pass.
std::vector<DtlsEvent> run_client(DtlsEndpoint& client, UdpSocket& sock, const SocketAddress& server,
                                  ChildProcess& peer) {
  auto start = Clock::now();
  std::vector<DtlsEvent> ev;
  EXPECT_TRUE(client.start(at_ms(0)));
  while (client.state() == EndpointState::Handshaking && Clock::now() < start + 10s) {
    for (auto& d : drain(client)) sock.send_to(server, d);
    if (auto d = sock.receive(20ms)) client.receive(d->data, at_ms(elapsed_ms(start)));
    client.handle_timeout(at_ms(elapsed_ms(start)));
    peer.pump(0ms);
  }
  for (auto& d : drain(client)) sock.send_to(server, d);
  for (auto& e : events(client)) ev.push_back(std::move(e));
  return ev;
}

struct ServerPeer {
  OpensslCli cli;
  Bytes cert;
  std::unique_ptr<ChildProcess> process;
  uint16_t port = 0;

  // s_server with a fresh P-256 certificate, asking for a client certificate.
  bool launch(const std::string& profiles, size_t export_len) {
    cert = cli.make_certificate("server", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    process = std::make_unique<ChildProcess>(openssl_peer(
        {"s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert", "server.der", "-certform",
                                 "DER", "-key", "server.key", "-Verify", "1", "-use_srtp", profiles, "-keymatexport",
                                 "EXTRACTOR-dtls_srtp", "-keymatexportlen", std::to_string(export_len), "-naccept",
                                 "1"},
        cli.path("")));
    auto accept = process->wait_for_line("ACCEPT 127.0.0.1:", Deadline::in(5s));
    if (!accept) return false;
    port = static_cast<uint16_t>(std::stoi(*accept));
    return true;
  }
};

class OurClient : public ::testing::TestWithParam<uint16_t> {};

TEST_P(OurClient, CompletesWithOpensslServerAndExportsTheSameKeys) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  uint16_t profile = GetParam();
  ServerPeer peer;
  ASSERT_TRUE(peer.launch(profile_name(profile), export_length(profile))) << peer.process->out();
  Identity me(1);
  auto gen = generator(21);
  // Our default preference order; s_server offers the one profile.
  auto client = DtlsEndpoint::create(HandshakeRole::Client, me.cert, me.key,
                                     {certificate_fingerprint_sha256(peer.cert)}, {8, 7, 1, 2}, gen);
  ASSERT_TRUE(client);
  UdpSocket sock;
  auto ev = run_client(**client, sock, tovrek::testing::loopback(peer.port), *peer.process);
  ASSERT_EQ((*client)->state(), EndpointState::Connected) << peer.process->out();
  auto* k = keyed(ev);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->material.profile, profile);
  auto printed = peer.process->wait_for_line("Keying material: ", Deadline::in(5s));
  ASSERT_TRUE(printed) << peer.process->out();
  EXPECT_EQ(*printed, exported_hex(k->material));
  EXPECT_NE(peer.process->out().find("SRTP Extension negotiated, profile=" + profile_name(profile)),
            std::string::npos)
      << peer.process->out();
}

INSTANTIATE_TEST_SUITE_P(Profiles, OurClient, ::testing::Values(1, 2, 7, 8),
                         [](const auto& info) { return "profile" + std::to_string(info.param); });

TEST(OurClientWithOpenssl, AgreesOnTheOneProfileBothOffer) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  ServerPeer peer;
  ASSERT_TRUE(peer.launch("SRTP_AES128_CM_SHA1_32:SRTP_AEAD_AES_128_GCM", export_length(7)));
  Identity me(1);
  auto gen = generator(22);
  auto client = DtlsEndpoint::create(HandshakeRole::Client, me.cert, me.key,
                                     {certificate_fingerprint_sha256(peer.cert)}, {1, 7}, gen);
  ASSERT_TRUE(client);
  UdpSocket sock;
  auto ev = run_client(**client, sock, tovrek::testing::loopback(peer.port), *peer.process);
  auto* k = keyed(ev);
  ASSERT_TRUE(k) << peer.process->out();
  EXPECT_EQ(k->material.profile, 7);
  auto printed = peer.process->wait_for_line("Keying material: ", Deadline::in(5s));
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, exported_hex(k->material));
}

TEST(OurClientWithOpenssl, WrongFingerprintEndsWithBadCertificateAlert) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  ServerPeer peer;
  ASSERT_TRUE(peer.launch(profile_name(1), export_length(1)));
  Identity me(1), other(3);
  auto gen = generator(23);
  auto client =
      DtlsEndpoint::create(HandshakeRole::Client, me.cert, me.key, {other.fingerprint()}, {1}, gen);
  ASSERT_TRUE(client);
  UdpSocket sock;
  auto ev = run_client(**client, sock, tovrek::testing::loopback(peer.port), *peer.process);
  EXPECT_EQ((*client)->state(), EndpointState::Failed);
  EXPECT_EQ(failure_of(ev), (DtlsFailure{FailureKind::BadCertificate, 0}));
  // openssl reports the fatal bad_certificate alert (42) it received.
  peer.process->wait_until([&] { return peer.process->out().find("alert") != std::string::npos; },
                            Deadline::in(5s));
  EXPECT_NE(peer.process->out().find("bad certificate"), std::string::npos) << peer.process->out();
  EXPECT_EQ(peer.process->out().find("Keying material: "), std::string::npos);
}

// Relays between s_client and our server until the server leaves Handshaking
// or ten seconds pass; the first datagram our server sends is returned.
struct ServerRun {
  std::vector<DtlsEvent> events;
  std::vector<Bytes> sent;
  std::vector<Bytes> received;
};
ServerRun run_server(DtlsEndpoint& server, UdpSocket& sock, ChildProcess& peer) {
  auto start = Clock::now();
  ServerRun run;
  std::optional<SocketAddress> client;
  while (server.state() == EndpointState::Handshaking && Clock::now() < start + 10s) {
    if (auto d = sock.receive(20ms)) {
      client = d->from;
      server.receive(d->data, d->from, at_ms(elapsed_ms(start)));
      run.received.push_back(std::move(d->data));
    }
    server.handle_timeout(at_ms(elapsed_ms(start)));
    for (auto& d : drain(server)) {
      if (client) sock.send_to(*client, d);
      run.sent.push_back(std::move(d));
    }
    peer.pump(0ms);
  }
  for (auto& e : events(server)) run.events.push_back(std::move(e));
  return run;
}

struct ServerCase {
  std::string offered;  // what s_client offers, in its order
  uint16_t chosen;      // what our server, preferring 8, 7, 1, 2, picks
};

class OurServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(OurServer, CompletesWithOpensslClientThroughTheCookieExchange) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  uint16_t profile = GetParam().chosen;
  OpensslCli cli;
  Bytes peer_cert = cli.make_certificate("client", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  Identity me(2);
  auto gen = generator(24);
  auto server = DtlsEndpoint::create(HandshakeRole::Server, me.cert, me.key,
                                     {certificate_fingerprint_sha256(peer_cert)}, {8, 7, 1, 2}, gen);
  ASSERT_TRUE(server);
  UdpSocket sock;
  ChildProcess peer = openssl_peer(
                   {"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(sock.port()), "-cert",
                    "client.der", "-certform", "DER", "-key", "client.key", "-use_srtp", GetParam().offered,
                    "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen",
                    std::to_string(export_length(profile))},
                   cli.path(""));
  auto run = run_server(**server, sock, peer);
  ASSERT_EQ((*server)->state(), EndpointState::Connected) << peer.out();
  // The first answer was a HelloVerifyRequest.
  ASSERT_FALSE(run.sent.empty());
  auto first = epoch0_messages(run.sent[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, kHelloVerifyRequest);
  auto* k = keyed(run.events);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->material.profile, profile);
  auto printed = peer.wait_for_line("Keying material: ", Deadline::in(5s));
  ASSERT_TRUE(printed) << peer.out();
  EXPECT_EQ(*printed, exported_hex(k->material));
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, OurServer,
    ::testing::Values(ServerCase{profile_name(1), 1}, ServerCase{profile_name(2), 2}, ServerCase{profile_name(7), 7},
                      ServerCase{profile_name(8), 8},
                      // Our order wins over the client's: 7 before 1.
                      ServerCase{profile_name(1) + ":" + profile_name(7), 7}),
    [](const auto& info) { return "offered" + std::to_string(info.index) + "_chosen" + std::to_string(info.param.chosen); });

// The ClientHello fragments (offset, length, whole length) of a datagram.
std::vector<std::array<uint32_t, 3>> client_hello_fragments(ByteSpan datagram) {
  std::vector<std::array<uint32_t, 3>> out;
  while (auto rec = read_record(datagram)) {
    datagram = datagram.subspan(rec->whole.size());
    if (rec->content_type != kHandshake || rec->epoch != 0) continue;
    ByteReader r(rec->fragment);
    while (auto h = read_handshake_header(r)) {
      if (!r.bytes(std::min<size_t>(h->fragment_length, r.remaining()))) break;
      if (h->msg_type == kClientHello) out.push_back({h->fragment_offset, h->fragment_length, h->length});
    }
  }
  return out;
}

// At its smallest MTU (256, less 28 for the IP and UDP headers) s_client
// cuts its ClientHello, with and without the cookie, into two fragments in
// datagrams of their own; the server puts them back together.
TEST(OurServerWithOpenssl, CompletesWhenTheClientHelloArrivesInFragments) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  OpensslCli cli;
  Bytes peer_cert = cli.make_certificate("client", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  Identity me(2);
  auto gen = generator(26);
  auto server = DtlsEndpoint::create(HandshakeRole::Server, me.cert, me.key,
                                     {certificate_fingerprint_sha256(peer_cert)}, {8, 7, 1, 2}, gen);
  ASSERT_TRUE(server);
  UdpSocket sock;
  ChildProcess peer = openssl_peer(
      {"s_client", "-dtls1_2", "-mtu", "256", "-servername", "media.tovrek.test", "-connect",
       "127.0.0.1:" + std::to_string(sock.port()), "-cert", "client.der", "-certform", "DER", "-key", "client.key",
       "-use_srtp", profile_name(7), "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen",
       std::to_string(export_length(7))},
      cli.path(""));
  auto run = run_server(**server, sock, peer);
  ASSERT_GE(run.received.size(), 2u);
  auto head = client_hello_fragments(run.received[0]), tail = client_hello_fragments(run.received[1]);
  ASSERT_EQ(head.size(), 1u);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(head[0][0], 0u);
  EXPECT_LT(head[0][1], head[0][2]);
  EXPECT_EQ(tail[0][0], head[0][1]);
  EXPECT_EQ(tail[0][0] + tail[0][1], tail[0][2]);
  ASSERT_EQ((*server)->state(), EndpointState::Connected) << peer.out();
  ASSERT_FALSE(run.sent.empty());
  auto first = epoch0_messages(run.sent[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, kHelloVerifyRequest);
  auto* k = keyed(run.events);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->material.profile, 7);
  auto printed = peer.wait_for_line("Keying material: ", Deadline::in(5s));
  ASSERT_TRUE(printed) << peer.out();
  EXPECT_EQ(*printed, exported_hex(k->material));
}

TEST(OurServerWithOpenssl, WrongFingerprintEndsWithBadCertificateAlert) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  OpensslCli cli;
  cli.make_certificate("client", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  Identity me(2), other(3);
  auto gen = generator(25);
  auto server = DtlsEndpoint::create(HandshakeRole::Server, me.cert, me.key, {other.fingerprint()}, {1}, gen);
  ASSERT_TRUE(server);
  UdpSocket sock;
  ChildProcess peer = openssl_peer(
                   {"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(sock.port()), "-cert",
                    "client.der", "-certform", "DER", "-key", "client.key", "-use_srtp", profile_name(1)},
                   cli.path(""));
  auto run = run_server(**server, sock, peer);
  EXPECT_EQ(failure_of(run.events), (DtlsFailure{FailureKind::BadCertificate, 0}));
  ASSERT_FALSE(run.sent.empty());
  EXPECT_EQ(hex_lower(ByteSpan(run.sent.back()).last(2)), "022a");  // fatal bad_certificate
  peer.wait_until([&] { return peer.out().find("bad certificate") != std::string::npos; }, Deadline::in(5s));
  EXPECT_NE(peer.out().find("bad certificate"), std::string::npos) << peer.out();
}

}  // namespace
}  // namespace tovrek::dtls
