// Against coturn's turnserver on loopback with long-term credentials, over
// UDP and over TCP: the 401 round, permissions, channels, data relayed to a
// peer socket and back, refresh, release, and the server's refusals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/events.hpp"
#include "testing/peers/coturn.hpp"
#include "testing/sockets.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat {
namespace {

#ifdef TOVREK_TURNSERVER

using tovrek::testing::Coturn;
using tovrek::testing::Fd;
using tovrek::testing::local_port;
using tovrek::testing::loopback_udp_socket;

sockaddr_in coturn_loopback(uint16_t port) { return tovrek::testing::to_sockaddr(tovrek::testing::loopback(port)); }

// One TURN client on its own socket (UDP, or a TCP connection), pumped in real
// time; `skew` moves the client's clock ahead to reach refresh times.
struct Driver {
  TurnClient client;
  int fd = -1;
  bool stream = false;
  uint32_t next_id;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Duration skew;
  std::vector<TurnEvent> events;
  std::vector<Bytes> first_sent;  // the first messages sent, for inspection
  std::function<void(const Bytes&, const TurnInput&)> on_input;

  Driver(TurnSettings settings, uint16_t server_port, uint32_t id_base)
      : client(std::move(settings)), stream(client.settings().stream), next_id(id_base) {
    sockaddr_in to = coturn_loopback(server_port);
    if (stream) {
      // The server is ready (its TCP port listens) before a driver is made.
      fd = tovrek::testing::connect_tcp(tovrek::testing::loopback(server_port));
    } else {
      fd = loopback_udp_socket();
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    fill();
  }
  ~Driver() {
    if (fd >= 0) ::close(fd);
  }

  Instant now() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(0) + Duration::from_micros(static_cast<uint64_t>(us.count())) + skew;
  }
  void fill() {
    while (client.transaction_id_room() > 0) {
      TransactionId id{};
      store_be32(id.data(), 0x7475726e);
      store_be32(id.data() + 8, next_id++);
      client.push_transaction_id(id);
    }
  }
  void write(const Bytes& b) {
    if (first_sent.size() < 32) first_sent.push_back(b);
    ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  void flush() {
    while (auto b = client.poll_transmit()) write(*b);
    while (auto e = client.poll_event()) events.push_back(*e);
  }
  // Pumps until `done` holds or `seconds` pass; true when done. The
  // client's own retransmission bound ends a transaction long before the
  // default: it only ends a test whose server went silent, and is far, since
  // a sanitizer build on a busy machine answers slowly.
  bool pump(const std::function<bool()>& done, int seconds = 60) {
    flush();
    return tovrek::testing::pump_until([&] { step(); }, done, std::chrono::seconds(seconds));
  }
  // Reads what came within 10 ms, runs the timers and sends what is queued.
  void step() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      uint8_t buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ByteSpan got(buf, static_cast<size_t>(n));
        if (stream) {
          client.stream_receive(got);
          Bytes message;
          for (;;) {
            fill();
            auto r = client.process_stream(message, now());
            if (!r || !*r) break;
            if (on_input) on_input(message, **r);
          }
        } else {
          fill();
          Bytes message(got.begin(), got.end());
          TurnInput in = client.receive(message, now());
          if (on_input) on_input(message, in);
        }
      } else if (n == 0 && stream) {
        client.stream_closed();
      }
    }
    fill();
    if (auto d = client.next_deadline(); d && *d <= now()) client.handle_timeout(now());
    flush();
  }
  bool saw(TurnEvent::Kind kind) const {
    return std::any_of(events.begin(), events.end(), [&](const TurnEvent& e) { return e.kind == kind; });
  }
  const TurnEvent* find(TurnEvent::Kind kind) const {
    for (const TurnEvent& e : events)
      if (e.kind == kind) return &e;
    return nullptr;
  }
};

TurnSettings credentials(bool stream, std::string_view password = "secret") {
  TurnSettings s;
  s.stream = stream;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(password);
  s.rto = Duration::from_millis(200);  // the server may still be starting
  return s;
}

// Receives one datagram on the peer socket: its payload and where it came from.
std::optional<std::pair<std::string, uint16_t>> peer_receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return std::make_pair(std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port));
}

void relay_round_trip(bool stream) {
  Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  Driver d(credentials(stream), server.port, 1);
  Fd peer(loopback_udp_socket());
  SocketAddress peer_addr(IpAddress::v4({127, 0, 0, 1}), local_port(peer.fd));

  std::vector<std::string> relayed_in;
  d.on_input = [&](const Bytes& message, const TurnInput& in) {
    if (in.kind == TurnInput::Kind::Data && in.peer == peer_addr)
      relayed_in.emplace_back(as_text(ByteSpan(message).subspan(in.offset, in.length)));
  };

  ASSERT_TRUE(d.client.allocate(d.now()));
  ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::Allocated) || d.saw(TurnEvent::Kind::Failed); }))
      << "no answer from turnserver";
  ASSERT_FALSE(d.saw(TurnEvent::Kind::Failed)) << to_string(d.find(TurnEvent::Kind::Failed)->error);
  // The 401 round: a bare first Allocate, then one with the derived key.
  auto first = StunMessage::parse_whole(d.first_sent.at(0));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->find(attr::Username));
  EXPECT_EQ(as_text(d.client.realm()), "tovrek.test");
  // (Over UDP the first may have been sent again while the server started.)
  auto keyed = std::find_if(d.first_sent.begin(), d.first_sent.end(), [](const Bytes& b) {
    auto m = StunMessage::parse_whole(b);
    return m && m->find(attr::Username);
  });
  ASSERT_NE(keyed, d.first_sent.end());
  EXPECT_TRUE(StunMessage::parse_whole(*keyed)->find(attr::MessageIntegrity));
  const TurnEvent* allocated = d.find(TurnEvent::Kind::Allocated);
  EXPECT_EQ(allocated->relayed.ip(), IpAddress::v4({127, 0, 0, 1}));
  if (!stream) {
    ASSERT_TRUE(allocated->mapped);
    EXPECT_EQ(allocated->mapped->port(), local_port(d.fd));
  }
  uint16_t relay_port = allocated->relayed.port();
  sockaddr_in relay_to = coturn_loopback(relay_port);

  // A permission, then data by Send indication and back by Data indication.
  d.client.want_permission(peer_addr.ip(), d.now());
  ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::PermissionInstalled); }));
  Bytes frame;
  ASSERT_TRUE(d.client.send(peer_addr, as_bytes("by indication"), frame));
  d.write(frame);
  auto got = peer_receive(peer.fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "by indication");
  EXPECT_EQ(got->second, relay_port);
  std::string back = "back by indication";
  ::sendto(peer.fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&relay_to), sizeof relay_to);
  ASSERT_TRUE(d.pump([&] { return !relayed_in.empty(); }));
  EXPECT_EQ(relayed_in.back(), back);

  // A channel, then ChannelData both ways.
  auto channel = d.client.bind_channel(peer_addr, d.now());
  ASSERT_EQ(channel, 0x4000);
  ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::ChannelBound) || d.saw(TurnEvent::Kind::ChannelFailed); }));
  ASSERT_FALSE(d.saw(TurnEvent::Kind::ChannelFailed));
  frame.clear();
  ASSERT_TRUE(d.client.send(peer_addr, as_bytes("by channel"), frame));
  EXPECT_EQ(load_be16(frame.data()), 0x4000);
  EXPECT_EQ(frame.size(), stream ? 16u : 14u);
  d.write(frame);
  got = peer_receive(peer.fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "by channel");
  back = "back by channel";
  ::sendto(peer.fd, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&relay_to), sizeof relay_to);
  ASSERT_TRUE(d.pump([&] { return relayed_in.size() == 2; }));
  EXPECT_EQ(relayed_in.back(), back);

  // Nine minutes later by the client's clock: the allocation, the permission
  // and the channel are all refreshed.
  d.skew = Duration::from_secs(540);
  ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::Refreshed) || d.saw(TurnEvent::Kind::Failed); }));
  ASSERT_FALSE(d.saw(TurnEvent::Kind::Failed)) << to_string(d.find(TurnEvent::Kind::Failed)->error);
  EXPECT_EQ(d.find(TurnEvent::Kind::Refreshed)->lifetime, Duration::from_secs(600));
  ASSERT_TRUE(d.pump([&] { return d.client.transactions().empty(); }));
  EXPECT_FALSE(d.saw(TurnEvent::Kind::ChannelFailed));
  EXPECT_FALSE(d.saw(TurnEvent::Kind::PermissionFailed));

  ASSERT_TRUE(d.client.release(d.now()));
  ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::Released) || d.saw(TurnEvent::Kind::Failed); }));
  EXPECT_TRUE(d.saw(TurnEvent::Kind::Released));
  EXPECT_EQ(d.client.state(), TurnState::Closed);
}

TEST(CoturnTurn, UdpAllocationRelaysBothWaysAndIsReleased) { relay_round_trip(false); }
TEST(CoturnTurn, TcpAllocationRelaysBothWaysAndIsReleased) { relay_round_trip(true); }

TEST(CoturnTurn, WrongPasswordIsRefused) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "tcp" : "udp");
    Coturn server;
    ASSERT_TRUE(server.ready()) << server.log();
    Driver d(credentials(stream, "not the password"), server.port, 100);
    ASSERT_TRUE(d.client.allocate(d.now()));
    ASSERT_TRUE(d.pump([&] { return d.saw(TurnEvent::Kind::Failed); }));
    EXPECT_EQ(to_string(d.find(TurnEvent::Kind::Failed)->error), "the server refused the credentials");
  }
}

TEST(CoturnTurn, SecondAllocationOverTheQuotaIsRefused) {
  Coturn server("user-quota=1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  Driver first(credentials(false), server.port, 200);
  ASSERT_TRUE(first.client.allocate(first.now()));
  ASSERT_TRUE(first.pump([&] { return first.saw(TurnEvent::Kind::Allocated) || first.saw(TurnEvent::Kind::Failed); }));
  ASSERT_TRUE(first.saw(TurnEvent::Kind::Allocated));
  Driver second(credentials(false), server.port, 300);
  ASSERT_TRUE(second.client.allocate(second.now()));
  ASSERT_TRUE(second.pump([&] { return second.saw(TurnEvent::Kind::Failed); }, 30));
  EXPECT_EQ(to_string(second.find(TurnEvent::Kind::Failed)->error), "this user is at the allocation quota");
}

#else
TEST(CoturnTurn, UdpAllocationRelaysBothWaysAndIsReleased) { GTEST_SKIP() << "turnserver not found"; }
TEST(CoturnTurn, TcpAllocationRelaysBothWaysAndIsReleased) { GTEST_SKIP() << "turnserver not found"; }
TEST(CoturnTurn, WrongPasswordIsRefused) { GTEST_SKIP() << "turnserver not found"; }
TEST(CoturnTurn, SecondAllocationOverTheQuotaIsRefused) { GTEST_SKIP() << "turnserver not found"; }
#endif

}  // namespace
}  // namespace tovrek::nat
