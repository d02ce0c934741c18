// The namespace lab the end-to-end agent tests run in: two hosts on one link
// reach each other; behind a router that does not forward, they do not.
#include <gtest/gtest.h>

#include "tovrek-nat/tests/ice_full/netns.hpp"

namespace tovrek::nat::test {
namespace {

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

TEST(NetLab, HostsOnOneLinkExchangeDatagrams) {
  NetLab lab;
  std::string a = lab.add_namespace("a");
  std::string b = lab.add_namespace("b");
  lab.link(a, "192.0.2.1/24", b, "192.0.2.2/24");
  if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
  UdpSocket left(NetLab::udp_socket(a, sa("192.0.2.1:0")));
  UdpSocket right(NetLab::udp_socket(b, sa("192.0.2.2:0")));
  ASSERT_GE(left.fd, 0);
  ASSERT_GE(right.fd, 0);
  left.send_to(as_bytes("ping"), right.address());
  auto got = right.receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(as_text(got->first), "ping");
  EXPECT_EQ(got->second, left.address());
}

TEST(NetLab, RouterThatDoesNotForwardIsAWall) {
  NetLab lab;
  std::string l = lab.add_namespace("l");
  std::string r = lab.add_namespace("r");
  std::string mid = lab.add_namespace("m");
  lab.link(l, "192.0.2.10/24", mid, "192.0.2.1/24");
  lab.link(r, "198.51.100.10/24", mid, "198.51.100.1/24");
  lab.route(l, "198.51.100.0/24", "192.0.2.1");
  lab.route(r, "192.0.2.0/24", "198.51.100.1");
  lab.forwarding(mid, false);
  if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();
  UdpSocket left(NetLab::udp_socket(l, sa("192.0.2.10:0")));
  UdpSocket right(NetLab::udp_socket(r, sa("198.51.100.10:0")));
  UdpSocket router(NetLab::udp_socket(mid, sa("198.51.100.1:0")));
  left.send_to(as_bytes("direct"), right.address());
  EXPECT_FALSE(right.receive(300));
  // The router itself is reachable from both sides.
  right.send_to(as_bytes("to router"), router.address());
  auto got = router.receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(as_text(got->first), "to router");
}

}  // namespace
}  // namespace tovrek::nat::test
