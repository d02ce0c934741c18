#include "tovrek-base/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tovrek {
namespace {

TEST(IpAddress, PrintsIpv6InTheRfc5952Form) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},  // IPv4-compatible: no dotted tail
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(to_string(*ip), c.out) << c.in;
  }
}

TEST(IpAddress, RefusesMalformedTexts) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", ":::", "1:2:3:4:5:6:7:8:9",
                          "1::2::3", "12345::", ":1::", "1:", "::1:", "1:2:3:4:5:6:7:8::", "host.example", "[::1]"}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << bad;
  }
}

TEST(IpAddress, AgreesWithInetPtonOnBytes) {
  for (const char* text : {"2001:db8::2:1", "::ffff:10.0.0.1", "1:2:3:4:5:6:7:8", "::1.2.3.4", "a::b:0:c"}) {
    uint8_t expect[16];
    ASSERT_EQ(inet_pton(AF_INET6, text, expect), 1);
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(0, memcmp(ip->data(), expect, 16)) << text;
  }
}

TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
  auto a = SocketAddress::parse("192.0.2.10:5060");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), 5060);
  EXPECT_EQ(to_string(*a), "192.0.2.10:5060");
  auto b = SocketAddress::parse("[2001:db8::1]:65535");
  ASSERT_TRUE(b);
  EXPECT_EQ(to_string(*b), "[2001:db8::1]:65535");
  for (const char* bad : {"192.0.2.10", "192.0.2.10:", "192.0.2.10:65536", "[2001:db8::1]", "2001:db8::1:5060",
                          "[192.0.2.1]:5", "host:5060", "1.2.3.4:+5"}) {
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovrek
