#include "testing/private_network.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

ino_t private_network_test_namespace() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Inside, the address is this thread's to bind and reach; once the scope is
// left the thread is back in the namespace it came from.
TEST(PrivateNetwork, HoldsItsAddressAndGivesTheThreadBack) {
  const ino_t home = private_network_test_namespace();
  ASSERT_NE(home, 0u);
  {
    PrivateNetwork network("10.99.0.1/24");
    if (!network.ok()) GTEST_SKIP() << network.error();
    EXPECT_NE(private_network_test_namespace(), home);
    const IpAddress at = *IpAddress::parse("10.99.0.1");
    UdpSocket a(at), b(at);
    ASSERT_GE(a.fd(), 0);
    EXPECT_EQ(a.local().ip(), at);
    a.send_to(b.local(), as_bytes("ping"));
    auto got = b.receive(std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, a.local());
  }
  EXPECT_EQ(private_network_test_namespace(), home);
}

}  // namespace
}  // namespace tovrek::testing
