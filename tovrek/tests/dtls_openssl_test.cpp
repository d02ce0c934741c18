// A call keyed by DTLS-SRTP against openssl in both roles over loopback UDP:
// the keys this end installs are the RFC 5764 4.2 split of what openssl
// exports, shown by libsrtp2 reading our SRTP and SRTCP with openssl's keys
// and our stream reading libsrtp2's; the same beside a stranger flooding our
// socket with hellos from another port of openssl's address since before
// the call. Every wait is bounded.
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "testing/dtls_flood.hpp"
#include "testing/openssl.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/tests/dtls_fixture.hpp"
#include "tovrek/tests/libsrtp_peer.hpp"


namespace tovrek::engine::testing {
namespace {

using namespace std::chrono_literals;
using tovrek::testing::ChildProcess;
using tovrek::testing::Deadline;
using tovrek::testing::DtlsHelloFlood;
using tovrek::testing::OpensslCli;
using tovrek::testing::UdpSocket;
using Clock = std::chrono::steady_clock;

struct ProfileCase {
  uint16_t profile;
  std::string name;  // openssl's
  core::SrtpSuite suite;
  size_t key;
  size_t salt;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ProfileCase> kProfiles{
    {1, "SRTP_AES128_CM_SHA1_80", core::SrtpSuite::AesCm80, 16, 14},
    {7, "SRTP_AEAD_AES_128_GCM", core::SrtpSuite::AeadAes128Gcm, 16, 12},
};


std::string program() { return OpensslCli::program().value_or(""); }

ChildProcess openssl_peer(std::vector<std::string> args, const std::string& dir) {
  args.insert(args.begin(), program());
  return ChildProcess(std::move(args), {.dir = dir, .stdin_pipe = true, .merge_stderr = true});
}

class OpensslEnd : public ::testing::TestWithParam<ProfileCase> {
 protected:
  // Our session, set up toward `far` with the far end's certificate and a=setup.
  void create(const SocketAddress& far, const Bytes& far_cert, const std::string& far_setup) {
    ours.entry.setup_sent = "actpass";
    const std::string fingerprint = to_string(dtls::certificate_fingerprint_sha256(far_cert));
    const std::string offer = ours.description(dtls_media(fingerprint_text(*ours.identity), "actpass"));
    const std::string answer = testing::description("127.0.0.1", far.port(), dtls_media(fingerprint, far_setup));
    ASSERT_EQ(ours.create(offer, answer, start_at), "Started");
  }
  Instant now() const {
    return start_at + Duration::from_millis(static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  }
  // Carries datagrams between our session and the socket until it is keyed
  // or 10 s pass, turning the stranger's flood beside them when there is one.
  void relay(ChildProcess& peer, DtlsHelloFlood* flood = nullptr) {
    session::MediaSession& s = ours.session();
    const auto until = Clock::now() + 10s;
    while (!std::holds_alternative<rtp::SrtpSession>(s.rtp.srtp()) && Clock::now() < until) {
      while (auto packet = session::media_poll_transmit(s, now())) sock.send_to(packet->destination, packet->payload);
      if (flood) flood->turn(now());
      if (auto d = sock.receive(flood ? 5ms : 20ms)) {
        if (!flood || d->from != flood->local()) far = d->from;
        session::media_receive(s, d->data, d->from, now());
      }
      session::dtls_session_tick(s, now());
      peer.pump(0ms);
    }
    // The last flight (our Finished, as client) still has to go.
    while (auto packet = session::media_poll_transmit(s, now())) sock.send_to(packet->destination, packet->payload);
  }

  // What openssl exported, split as RFC 5764 4.2 lays it out.
  struct Split {
    Bytes client;  // key || salt
    Bytes server;
  };
  static std::optional<Split> split(const std::string& hex, const ProfileCase& p) {
    auto all = hex_decode(hex);
    if (!all || all->size() != 2 * (p.key + p.salt)) return std::nullopt;
    const ByteSpan b(*all);
    Split s;
    s.client.assign(b.begin(), b.begin() + p.key);
    s.client.insert(s.client.end(), b.begin() + 2 * p.key, b.begin() + 2 * p.key + p.salt);
    s.server.assign(b.begin() + p.key, b.begin() + 2 * p.key);
    s.server.insert(s.server.end(), b.begin() + 2 * p.key + p.salt, b.end());
    return s;
  }

  // One Secured with the suite and the far end; then libsrtp2 checks both directions.
  void check_keys(const std::string& exported, bool we_are_client) {
    session::MediaSession& s = ours.session();
    const ProfileCase& p = GetParam();
    const auto events = ours.events();
    ASSERT_EQ(events.size(), 1u);
    const auto* secured = std::get_if<session::MediaEvent::Secured>(&events[0].value);
    ASSERT_NE(secured, nullptr);
    EXPECT_EQ(secured->suite, p.suite);
    EXPECT_EQ(secured->peer, far);
#if TOVREK_HAVE_LIBSRTP2
    auto keys = split(exported, p);
    ASSERT_TRUE(keys) << exported;
    LibsrtpPeer reader(p.suite, we_are_client ? keys->client : keys->server, false);
    LibsrtpPeer writer(p.suite, we_are_client ? keys->server : keys->client, true);

    std::vector<int16_t> frame(160, 1000);
    auto sent = session::capture_entry(s, frame, now());
    ASSERT_TRUE(sent && *sent);
    auto clear = reader.unprotect(Bytes((*sent)->payload.begin(), (*sent)->payload.end()), false);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->size(), 12u + 160);

    // Two packets: the first is held on probation, the second plays.
    for (uint16_t sequence : {10, 11}) {
      rtp::RtpPacket packet;
      const Bytes payload(160, 0xFF);
      packet.payload = payload;
      packet.sequence = sequence;
      packet.timestamp = 160u * sequence;
      packet.ssrc = 0xABCD;
      Bytes wire(12 + 160, 0);
      ASSERT_TRUE(rtp::write_rtp_packet(packet, wire));
      auto sealed = writer.protect(wire);
      ASSERT_TRUE(sealed);
      const auto got = session::media_receive(s, *sealed, far, now());
      EXPECT_EQ(got.kind, sequence == 10 ? session::ReceiveOutcome::Kind::Refused : session::ReceiveOutcome::Kind::Rtp);
      if (sequence == 10) {
        EXPECT_EQ(got.refused.kind, rtp::RtpReceiveOutcome::Kind::Probation);
      }
    }

    auto bye = session::flush_rtcp(s, now());
    ASSERT_TRUE(bye);
    auto report = reader.unprotect(Bytes(bye->payload.begin(), bye->payload.end()), true);
    ASSERT_TRUE(report);
    EXPECT_TRUE(rtp::is_rtcp_packet(*report));
#else
    (void)exported;
    (void)we_are_client;
    GTEST_SKIP() << "libsrtp2 is not installed";
#endif
  }

  CallEnd ours{5, *SocketAddress::parse("127.0.0.1:4000")};
  UdpSocket sock;
  SocketAddress far;
  Instant start_at = Instant::from_millis(10'000);
  Clock::time_point started = Clock::now();
};

// A stranger's hellos reach our socket from another port of 127.0.0.1 from
// before the call; as the flood of a client call it answers what it is sent
// with a certificate the offer does not name.
void start_flood(std::optional<DtlsHelloFlood>& flood, const SocketAddress& at,
                 std::optional<dtls::Fingerprint> answering, const std::function<Instant()>& now) {
  flood.emplace(at, std::move(answering));
  for (int i = 0; i < 3; ++i) {
    flood->turn(now());
    std::this_thread::sleep_for(10ms);
  }
}

class OpensslCall : public OpensslEnd {
 protected:
  // Our client against openssl's s_server.
  void client_keys(bool flooded) {
    const ProfileCase& p = GetParam();
    OpensslCli cli;
    const Bytes cert = cli.make_certificate("server", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    ChildProcess peer = openssl_peer(
        {"s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert", "server.der", "-certform", "DER", "-key",
         "server.key", "-Verify", "1", "-use_srtp", p.name, "-keymatexport", "EXTRACTOR-dtls_srtp",
         "-keymatexportlen", std::to_string(2 * (p.key + p.salt)), "-naccept", "1"},
        cli.path(""));
    auto accept = peer.wait_for_line("ACCEPT 127.0.0.1:", Deadline::in(5s));
    ASSERT_TRUE(accept) << peer.out();
    const SocketAddress server = tovrek::testing::loopback(static_cast<uint16_t>(std::stoi(*accept)));
    std::optional<DtlsHelloFlood> flood;
    if (flooded) start_flood(flood, sock.local(), std::nullopt, [this] { return now(); });
    create(server, cert, "passive");
    ASSERT_EQ(ours.session().keying.dtls->endpoint->role(), dtls::HandshakeRole::Client);
    relay(peer, flood ? &*flood : nullptr);
    ASSERT_TRUE(std::holds_alternative<rtp::SrtpSession>(ours.session().rtp.srtp())) << peer.out();
    EXPECT_EQ(far, server);
    auto printed = peer.wait_for_line("Keying material: ", Deadline::in(5s));
    ASSERT_TRUE(printed) << peer.out();
    check_keys(*printed, true);
  }
  // Our server against openssl's s_client.
  void server_keys(bool flooded) {
    const ProfileCase& p = GetParam();
    OpensslCli cli;
    const Bytes cert = cli.make_certificate("client", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    std::optional<DtlsHelloFlood> flood;
    if (flooded)
      start_flood(flood, sock.local(), dtls::certificate_fingerprint_sha256(ours.identity->certificate),
                  [this] { return now(); });
    // The far end's description names a port it will not use: the first record may come from another.
    create(*SocketAddress::parse("127.0.0.1:9"), cert, "active");
    ASSERT_EQ(ours.session().keying.dtls->endpoint->role(), dtls::HandshakeRole::Server);
    ChildProcess peer = openssl_peer(
        {"s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(sock.port()), "-cert", "client.der",
         "-certform", "DER", "-key", "client.key", "-use_srtp", p.name, "-keymatexport", "EXTRACTOR-dtls_srtp",
         "-keymatexportlen", std::to_string(2 * (p.key + p.salt))},
        cli.path(""));
    relay(peer, flood ? &*flood : nullptr);
    ASSERT_TRUE(std::holds_alternative<rtp::SrtpSession>(ours.session().rtp.srtp())) << peer.out();
    if (flood) {
      EXPECT_GE(flood->hellos(), 4u) << "three before the call, and more beside it";
      EXPECT_NE(far, flood->local());
    }
    EXPECT_EQ(ours.session().keying.dtls_peer, far);
    auto printed = peer.wait_for_line("Keying material: ", Deadline::in(5s));
    ASSERT_TRUE(printed) << peer.out();
    check_keys(*printed, false);
  }
};

TEST_P(OpensslCall, OurClientKeysWithOpensslServer) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  client_keys(false);
}

TEST_P(OpensslCall, OurServerKeysWithOpensslClient) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  server_keys(false);
}

TEST_P(OpensslCall, OurClientKeysWithOpensslServerBesideAFloodFromAnotherPort) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  client_keys(true);
}

TEST_P(OpensslCall, OurServerKeysWithOpensslClientBesideAFloodFromAnotherPort) {
  if (program().empty()) GTEST_SKIP() << "the openssl command is not installed";
  server_keys(true);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OpensslCall, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return "profile" + std::to_string(info.param.profile); });

}  // namespace
}  // namespace tovrek::engine::testing
