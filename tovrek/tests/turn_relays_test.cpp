// The stack's TURN relays: against a scripted server on a virtual clock
// (families, parking, hand-over and back, keep-alives) and against coturn
// over UDP and over a TCP connection the test carries; tshark reads the
// keep-alives.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/deadline.hpp"
#include "testing/pcap.hpp"
#include "testing/peers/coturn.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/sockets.hpp"
#include "testing/stun_answer.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/transaction.hpp"
#include "tovrek/engine/turn_relays.hpp"

namespace tovrek::engine {
namespace {

// Drives TurnRelays from outside: the tests start, release or hand over a relay, feed it server
// bytes and clock times, and check the two queues it fills, messages to send and outcomes to
// report. ScriptedRelays keeps those queues, a virtual clock and a server that signs with the same
// credentials, so a test must drain before it counts. The order is allocate, challenge, grant,
// since each answer is built from the newest request sent. The last test repeats the exchange with
// coturn over real sockets and passes the captured keep-alives to tshark.
const SocketAddress kRelaySocket(IpAddress::v4({192, 168, 1, 10}), 40000);
const SocketAddress kTurnServer(IpAddress::v4({198, 51, 100, 9}), 3478);

// The same 32 bytes seed each generator, so a failing run can be repeated with the same random
// draws.
crypto::Entropy relay_seed() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x75;
  return crypto::Entropy(ByteSpan(seed.data(), seed.size()));
}

// Throws where the tests' other checks would only record a failure, because callers read the
// returned message at once and have nothing to read if parsing fails.
nat::StunMessage parsed_stun(const Bytes& bytes) {
  auto m = nat::StunMessage::parse_whole(bytes);
  if (!m) throw std::runtime_error("not one STUN message");
  return *m;
}

// A Refresh with a lifetime of zero is how a TURN client gives an allocation back. The attribute
// must be exactly four bytes before it is read as a big-endian number; a missing or odd-sized one
// counts as no match.
bool is_refresh_with_lifetime_zero(const Bytes& bytes) {
  auto m = nat::StunMessage::parse_whole(bytes);
  if (!m || m->method() != nat::turn_method::Refresh || m->stun_class() != nat::StunClass::Request) return false;
  auto lifetime = m->find(nat::attr::Lifetime);
  return lifetime && lifetime->value.size() == 4 && load_be32(lifetime->value.data()) == 0;
}

// TurnRelays before a server that challenges once, then grants.
struct ScriptedRelays {
  // Stays above relays: members are initialised in declaration order, and relays is constructed
  // with this generator.
  crypto::Entropy engine_generator = relay_seed();
  TurnRelays relays{kTurnServer, SecretBytes(std::string_view("alice")), SecretBytes(std::string_view("secret")),
                    TurnTransport::Udp, engine_generator};
  tovrek::testing::TurnServerAnswers server{.realm = "tovrek.test"};
  // Must use the user, realm and password that relays and server hold. The MD5 form hashes
  // "alice:tovrek.test:secret"; with any part changed, the signed success would no longer match
  // the key the client derives.
  nat::LongTermKey key =
      nat::long_term_key(as_bytes("alice"), as_bytes("tovrek.test"), as_bytes("secret"), nat::PasswordAlgorithm::Md5);
  // Starts at zero, so the millisecond marks in the tests count from the moment the first relay is
  // requested.
  Instant now;
  std::vector<OutgoingTurn> sent;
  std::vector<RelayOutcome> outcomes;

  // Empties both queues into the vectors, which keep growing until a test clears them. Tests
  // therefore compare sizes before and after a step.
  void drain() {
    while (auto o = relays.pop_outgoing()) sent.push_back(std::move(*o));
    while (auto o = relays.pop_outcome()) outcomes.push_back(std::move(*o));
  }
  // Drains first, so a message still queued counts as the newest. The reference points into sent
  // and is good only until the next drain adds to it.
  const OutgoingTurn& last() {
    drain();
    if (sent.empty()) throw std::runtime_error("nothing sent");
    return sent.back();
  }
  // The challenge to the newest message; the keyed Allocate follows.
  void challenge(const SocketAddress& socket = kRelaySocket) {
    // The answer is made from the request's own bytes, so it carries the transaction the client is
    // waiting on. A true result means the relays consumed the datagram.
    EXPECT_TRUE(relays.receive_datagram(socket, kTurnServer, server.challenge(last().bytes), now));
    drain();
  }
  // Needs the keyed Allocate to be the newest message, so challenge comes first. The success is
  // signed with key.
  void grant(const SocketAddress& socket = kRelaySocket) {
    EXPECT_TRUE(relays.receive_datagram(socket, kTurnServer, server.success(last().bytes, key), now));
    drain();
  }
  // Leaves the clock where it was, so the first keep-alive falls 25 seconds after the current
  // time.
  void allocated(const SocketAddress& socket = kRelaySocket) {
    relays.allocate(socket, now);
    challenge(socket);
    grant(socket);
  }
  void run_until(Instant until) {
    drain();
    // Steps from deadline to deadline and asks again after each poll, since a poll may set a new
    // one. A deadline equal to until still runs: with one due at 25000 ms, a call for 24999 stops
    // before it and a call for 25000 polls it.
    while (auto d = relays.next_deadline()) {
      if (*d > until) break;
      now = *d;
      relays.poll(now);
      drain();
    }
    // Moves on to the requested time even when no deadline fell before it.
    now = until;
  }
};

// The server address is IPv4, so an IPv6 socket cannot reach it. The failure comes through the
// outcome queue like one from the server, with TURN's code 440 for an unsupported address family,
// and no client stays behind.
TEST(TurnRelays, SocketOfAnotherFamilyFailsAtOnceWithNothingSent) {
  ScriptedRelays r;
  const SocketAddress v6(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 40000);
  r.relays.allocate(v6, r.now);
  r.drain();
  EXPECT_TRUE(r.sent.empty());
  ASSERT_EQ(r.outcomes.size(), 1u);
  const auto* failed = std::get_if<RelayOutcome::Failed>(&r.outcomes[0].value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->socket, v6);
  EXPECT_EQ(session::relay_failure_code(failed->error), 440);
  EXPECT_EQ(nat::to_string(failed->error), "the server does not relay that family");
  EXPECT_FALSE(r.relays.has_client(v6));
}

TEST(TurnRelays, AllocatedRelayIsKeptAliveEvery25Seconds) {
  ScriptedRelays r;
  r.allocated();
  ASSERT_EQ(r.outcomes.size(), 1u);
  const auto* allocated = std::get_if<RelayOutcome::Allocated>(&r.outcomes[0].value);
  ASSERT_TRUE(allocated);
  EXPECT_EQ(allocated->relayed, r.server.relayed);
  EXPECT_FALSE(r.relays.allocation_pending(kRelaySocket));
  // Nothing just before each 25 s mark, one indication at it.
  for (uint64_t mark = 25; mark <= 100; mark += 25) {
    SCOPED_TRACE(mark);
    // Clears earlier messages, so the counts below cover this interval alone.
    r.sent.clear();
    // One millisecond short of the mark, 24999 in the first round, which would show a timer that
    // fires early.
    r.run_until(Instant::from_millis(mark * 1000 - 1));
    EXPECT_TRUE(r.sent.empty());
    r.run_until(Instant::from_millis(mark * 1000));
    ASSERT_EQ(r.sent.size(), 1u);
    const nat::StunMessage m = parsed_stun(r.sent[0].bytes);
    // An indication gets no answer, so there is nothing to retransmit and exactly one message
    // appears at each mark.
    EXPECT_EQ(m.stun_class(), nat::StunClass::Indication);
    EXPECT_EQ(m.method(), nat::kMethodBinding);
    EXPECT_EQ(nat::check_fingerprint(m), nat::IntegrityCheck::Valid);
    EXPECT_EQ(r.sent[0].server, kTurnServer);
    EXPECT_EQ(r.sent[0].socket, kRelaySocket);
  }
}

// A false result leaves the datagram to other readers of the socket. It takes both a TURN answer
// and the server's address to be consumed: the first case has the right source but a Binding
// answer, the second a fitting challenge from an address that differs in its last byte.
TEST(TurnRelays, BindingFromTheTurnServerIsLeftForTheMappings) {
  ScriptedRelays r;
  r.relays.allocate(kRelaySocket, r.now);
  nat::StunTransaction probe;
  const Bytes binding_answer =
      tovrek::testing::stun_answer(probe.build_request(nat::TransactionId{1}), nat::StunClass::SuccessResponse);
  EXPECT_FALSE(r.relays.receive_datagram(kRelaySocket, kTurnServer, binding_answer, r.now));
  const SocketAddress elsewhere(IpAddress::v4({198, 51, 100, 10}), 3478);
  EXPECT_FALSE(r.relays.receive_datagram(kRelaySocket, elsewhere, r.server.challenge(r.last().bytes), r.now));
}

TEST(TurnRelays, ReleasedWhileAllocatingIsParkedUntilTheServerAnswers) {
  // Granted after the release: the allocation is given back at once.
  {
    ScriptedRelays r;
    r.relays.allocate(kRelaySocket, r.now);
    r.challenge();
    // The keyed Allocate is still unanswered, so the server may yet create an allocation. The
    // client is kept aside to catch that answer, though the socket no longer counts as pending.
    r.relays.release(kRelaySocket, r.now);
    EXPECT_TRUE(r.relays.parked(kRelaySocket));
    EXPECT_FALSE(r.relays.allocation_pending(kRelaySocket));
    // Taken before grant drains, so a message queued by the release itself would also break the
    // count of one.
    const size_t before = r.sent.size();
    r.grant();
    ASSERT_EQ(r.sent.size(), before + 1);
    EXPECT_TRUE(is_refresh_with_lifetime_zero(r.sent.back().bytes));
    EXPECT_FALSE(r.relays.has_client(kRelaySocket));
    // The owner has already let go, so the late success is not reported as a new relay.
    EXPECT_TRUE(r.outcomes.empty());
  }
  // Never answered: dropped when its transaction gives up, and its
  // retransmissions never leave.
  {
    ScriptedRelays r;
    r.relays.allocate(kRelaySocket, r.now);
    r.drain();
    r.relays.release(kRelaySocket, r.now);
    const size_t before = r.sent.size();
    r.run_until(Instant::from_millis(120'000));
    EXPECT_EQ(r.sent.size(), before);
    EXPECT_FALSE(r.relays.has_client(kRelaySocket));
    // With no deadline left, no timer of the dropped client survives to wake the engine.
    EXPECT_FALSE(r.relays.next_deadline());
    EXPECT_TRUE(r.outcomes.empty());
  }
}

TEST(TurnRelays, RelayHandedBackIsKeptOrDeallocated) {
  // Nothing new on the socket: it is active again and kept alive.
  {
    ScriptedRelays r;
    r.allocated();
    auto handoff = r.relays.take_for_call(kRelaySocket);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->server, kTurnServer);
    EXPECT_FALSE(r.relays.has_client(kRelaySocket));
    // The first take moved the client out, so a second finds nothing.
    EXPECT_FALSE(r.relays.take_for_call(kRelaySocket));
    r.relays.take_back(std::move(*handoff), r.now);
    ASSERT_TRUE(r.relays.active().contains(kRelaySocket));
    // The keep-alive timer starts afresh from the hand-back time.
    EXPECT_EQ(r.relays.active().at(kRelaySocket).keepalive_at, r.now + Duration::from_secs(25));
  }
  // A new relay exists on the socket meanwhile: the old one is given back.
  {
    ScriptedRelays r;
    r.allocated();
    auto handoff = r.relays.take_for_call(kRelaySocket);
    ASSERT_TRUE(handoff);
    // A second allocation can start on this socket because the hand-over left it without a client.
    r.allocated();
    const size_t before = r.sent.size();
    r.relays.take_back(std::move(*handoff), r.now);
    r.drain();
    ASSERT_EQ(r.sent.size(), before + 1);
    EXPECT_TRUE(is_refresh_with_lifetime_zero(r.sent.back().bytes));
    EXPECT_EQ(r.sent.back().socket, kRelaySocket);
    EXPECT_TRUE(r.relays.active().contains(kRelaySocket)) << "the new one stays";
  }
}

TEST(TurnRelays, ClosedConnectionFailsTheStreamRelay) {
  crypto::Entropy generator = relay_seed();
  TurnRelays relays(kTurnServer, SecretBytes(std::string_view("alice")), SecretBytes(std::string_view("secret")),
                    TurnTransport::Tcp, generator);
  relays.allocate(kRelaySocket, Instant{});
  ASSERT_TRUE(relays.pop_outgoing());
  // The top two bits of the first byte tell STUN (00) from channel data (01). 0xff has 11, so the
  // stream cannot be split into frames from here on.
  const Bytes broken{0xff, 0, 0, 0};
  auto got = relays.stream_receive(kRelaySocket, broken, Instant{});
  ASSERT_FALSE(got);
  EXPECT_EQ(nat::to_string(got.error()), "a frame starting with 0xff");
  auto outcome = relays.pop_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<RelayOutcome::Failed>(outcome->value));
  EXPECT_FALSE(relays.has_client(kRelaySocket));

  // The failed client is gone, so the same socket can allocate again.
  relays.allocate(kRelaySocket, Instant{});
  relays.stream_closed(kRelaySocket, Instant{});
  outcome = relays.pop_outcome();
  ASSERT_TRUE(outcome);
  const auto* failed = std::get_if<RelayOutcome::Failed>(&outcome->value);
  ASSERT_TRUE(failed);
  EXPECT_EQ(nat::to_string(failed->error), "the connection to the server closed");
  // The same broken bytes give no error here: a socket without a relay is turned away before its
  // bytes are framed.
  EXPECT_EQ(relays.stream_receive(SocketAddress(IpAddress::v4({10, 0, 0, 1}), 1), broken, Instant{}),
            StreamTaken::NotTaken);
}

// Real time, moved ahead by `skew` to reach the keep-alive without waiting.
struct CoturnRelayDriver {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Only ever increased, so now() never runs backwards.
  Duration skew;
  Instant now() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(static_cast<uint64_t>(ms.count())) + skew;
  }
};

TEST(TurnRelaysCoturn, AllocatesOverUdpAndTcpAndKeepsTheBindingAlive) {
  if (!tovrek::testing::Coturn::available()) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  tovrek::testing::Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  const SocketAddress turn = tovrek::testing::loopback(server.port);
  tovrek::testing::PcapWriter capture(tovrek::testing::PcapWriter::Link::RawIp);
  // Lives outside the loop, so capture times keep rising across both transports.
  uint64_t captured_us = 0;

  for (TurnTransport transport : {TurnTransport::Udp, TurnTransport::Tcp}) {
    const bool tcp = transport == TurnTransport::Tcp;
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    tovrek::testing::UdpSocket udp;
    // Holds -1 for UDP, where no connection is made and the descriptor comes from udp instead.
    tovrek::testing::Fd stream(tcp ? tovrek::testing::connect_tcp(turn) : -1);
    const int fd = tcp ? stream.fd : udp.fd();
    ASSERT_GE(fd, 0);
    const SocketAddress local = tcp ? tovrek::testing::loopback(tovrek::testing::local_port(fd)) : udp.local();
    crypto::Entropy generator = relay_seed();
    TurnRelays relays(turn, SecretBytes(std::string_view("alice")), SecretBytes(std::string_view("secret")), transport,
                      generator);
    CoturnRelayDriver clock;
    std::vector<RelayOutcome> outcomes;
    std::vector<Bytes> indications;
    // Carries bytes both ways and runs due timers until done() holds or ten seconds pass. The
    // result is done() asked once more, so a timeout returns false.
    auto pump = [&](const std::function<bool()>& done) -> bool {
      const auto deadline = tovrek::testing::Deadline::in(std::chrono::seconds(10));
      while (!done() && !deadline.passed()) {
        while (auto o = relays.pop_outgoing()) {
          EXPECT_EQ(o->transport, transport);
          auto m = nat::StunMessage::parse_whole(o->bytes);
          if (m && m->stun_class() == nat::StunClass::Indication) indications.push_back(o->bytes);
          if (tcp) {
            // A short write would cut a message in the stream, so the full length is expected.
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal
            // that ends the test program.
            EXPECT_EQ(::send(fd, o->bytes.data(), o->bytes.size(), MSG_NOSIGNAL), ssize_t(o->bytes.size()));
          } else {
            udp.send_to(o->server, o->bytes);
          }
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most 20 ms, so deadlines are still looked at while the server is silent.
        if (::poll(&p, 1, 20) > 0) {
          uint8_t buf[4096];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          // Stream bytes may hold part of a message or several, so they go to the framing call.
          // The sender's address is used for UDP only.
          if (n > 0 && tcp) {
            EXPECT_EQ(relays.stream_receive(local, ByteSpan(buf, size_t(n)), clock.now()), StreamTaken::Taken);
          } else if (n > 0) {
            EXPECT_TRUE(relays.receive_datagram(local, tovrek::testing::from_sockaddr(from), ByteSpan(buf, size_t(n)),
                                                clock.now()));
          }
        }
        if (auto d = relays.next_deadline(); d && *d <= clock.now()) relays.poll(clock.now());
        while (auto o = relays.pop_outcome()) outcomes.push_back(*o);
      }
      return done();
    };
    relays.allocate(local, clock.now());
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << server.log();
    const auto* allocated = std::get_if<RelayOutcome::Allocated>(&outcomes[0].value);
    // The streamed text is evaluated only when the check fails, which is when the outcome holds
    // Failed and std::get can read it.
    ASSERT_TRUE(allocated) << nat::to_string(std::get<RelayOutcome::Failed>(outcomes[0].value).error);
    EXPECT_EQ(allocated->relayed.ip(), IpAddress::v4({127, 0, 0, 1}));
    if (tcp) {
      EXPECT_FALSE(allocated->mapped);
    } else {
      EXPECT_EQ(allocated->mapped, local);
    }

    for (int round = 1; round <= 2; ++round) {
      // Each round jumps one keep-alive interval ahead, so the skew is 25 then 50 seconds and the
      // indications number one, then two.
      clock.skew = clock.skew + Duration::from_secs(25);
      ASSERT_TRUE(pump([&] { return indications.size() == size_t(round); }));
    }
    // The server took the indications without closing or refusing anything.
    ASSERT_TRUE(pump([&] { return true; }));
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(relays.allocation_pending(local));
    // Those sent over TCP are written as UDP packets too, so one decoding rule covers all four,
    // stamped 1 to 4 seconds.
    for (const Bytes& b : indications) capture.udp(local, turn, b, captured_us += 1'000'000);
    relays.release(local, clock.now());
    pump([&] { return true; });
  }

  // Comes after the coturn checks, so a machine without tshark has still run them.
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark (Debian tshark) is not installed";
  tovrek::testing::Tshark tshark;
  // The server's port is chosen at run time, so tshark is told to read it as STUN. Type 0x0011 is
  // a Binding (0x001) with the indication class bit (0x010), and two rounds over two transports
  // give four lines.
  auto dissected = tshark.read(capture, {"-n", "-d", "udp.port==" + std::to_string(server.port) + ",stun", "-T",
                                         "fields", "-e", "stun.type", "-e", "stun.att.crc32.status"});
  // Status 1: the fingerprint checks.
  EXPECT_EQ(dissected.out, "0x0011\t1\n0x0011\t1\n0x0011\t1\n0x0011\t1\n") << dissected.err;
}

}  // namespace
}  // namespace tovrek::engine
