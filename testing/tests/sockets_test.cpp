#include "testing/sockets.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "testing/openssl.hpp"
#include "testing/process.hpp"

namespace tovrek::testing {
namespace {

// Readiness of a peer is its port showing bound in the socket table of its
// network namespace; this process's own sockets show the same way.
TEST(PortBound, SeesBoundUdpAndListeningTcpSockets) {
  const uint16_t port = free_port(true);
  ASSERT_NE(port, 0);
  EXPECT_FALSE(port_bound(::getpid(), Protocol::Udp, port));
  EXPECT_FALSE(port_bound(::getpid(), Protocol::Tcp, port));
  {
    UdpSocket udp;
    EXPECT_TRUE(port_bound(::getpid(), Protocol::Udp, udp.port()));
    EXPECT_FALSE(port_bound(::getpid(), Protocol::Tcp, udp.port()));
  }
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = to_sockaddr(loopback(port));
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Bound is not yet listening.
  EXPECT_FALSE(port_bound(::getpid(), Protocol::Tcp, port));
  ASSERT_EQ(::listen(tcp, 1), 0);
  EXPECT_TRUE(port_bound(::getpid(), Protocol::Tcp, port));
  int client = connect_tcp(loopback(port));
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
  ::close(tcp);
  EXPECT_EQ(connect_tcp(loopback(port)), -1);
}

// A port another program holds is no sign that a peer is ready: the peer
// that could not bind it would otherwise pass for one that did.
TEST(PortBound, AnotherProcesssSocketIsNotThePeers) {
  ChildProcess peer({"sleep", "30"});
  ASSERT_TRUE(peer.started());
  UdpSocket udp;
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = to_sockaddr(loopback(udp.port()));
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  EXPECT_FALSE(port_bound(peer.pid(), Protocol::Udp, udp.port()));
  EXPECT_FALSE(port_bound(peer.pid(), Protocol::Tcp, udp.port()));
  EXPECT_TRUE(port_bound(::getpid(), Protocol::Udp, udp.port()));
  EXPECT_TRUE(port_bound(::getpid(), Protocol::Tcp, udp.port()));
  ::close(tcp);
}

// A peer's port comes from below the ports the kernel hands to port-0 binds
// and outgoing connections, and one process is never given the same twice
// (where the range leaves room below it; elsewhere the kernel picks).
TEST(FreePort, ComesFromBelowTheEphemeralRangeAndDoesNotRepeat) {
  unsigned first_ephemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
  const bool room_below = first_ephemeral >= 11000;
  std::set<uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = free_port(i % 2 == 0);
    ASSERT_NE(port, 0);
    if (!room_below) continue;
    EXPECT_LT(port, first_ephemeral);
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

TEST(UdpSocket, SendsAndReceivesOnLoopback) {
  UdpSocket a, b;
  a.send_to(b.local(), as_bytes("ping"));
  auto got = b.receive(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, Bytes(as_bytes("ping").begin(), as_bytes("ping").end()));
  EXPECT_EQ(got->from, a.local());
  EXPECT_FALSE(b.receive(std::chrono::milliseconds(0)));
}

TEST(SplitArguments, WordsAndSingleQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  for (const Case& c : std::vector<Case>{
           {"x509 -in a.pem  -noout", {"x509", "-in", "a.pem", "-noout"}},
           {"req -subj '/O=Example Inc/CN=a b' -days 2", {"req", "-subj", "/O=Example Inc/CN=a b", "-days", "2"}},
           {"-subj /CN=x''y ''", {"-subj", "/CN=xy", ""}},
           {"  ", {}},
           {"$(id) ; `id`", {"$(id)", ";", "`id`"}},
       }) {
    EXPECT_EQ(split_arguments(c.line), c.words) << c.line;
  }
}

}  // namespace
}  // namespace tovrek::testing
