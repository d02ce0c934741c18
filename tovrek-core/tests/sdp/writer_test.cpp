#include <gtest/gtest.h>

#include "lines.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

TEST(SdpWriter, NewDescriptionWritesTheFourRequiredLines) {
  auto s = SessionDescription::make(Origin::make(1, 2, ip("192.0.2.1")), std::nullopt);
  EXPECT_EQ(s.to_string(), "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n");
  auto v6 = SessionDescription::make(Origin::make(1, 2, ip("2001:db8::1")), Connection::make(ip("2001:DB8:0::2")));
  EXPECT_EQ(v6.to_string(), "v=0\r\no=- 1 2 IN IP6 2001:db8::1\r\ns=-\r\nc=IN IP6 2001:db8::2\r\nt=0 0\r\n");
}

TEST(SdpWriter, WritesEveryLineInOrder) {
  auto s = SessionDescription::make(Origin::make(7, 8, ip("192.0.2.1")), Connection::make(ip("192.0.2.1")));
  s.session_name = "";
  s.information = "info";
  s.uri = "http://example.com/";
  s.emails = {"a@example.com", "b@example.com"};
  s.phones = {"+1 555"};
  s.bandwidths = {"AS:64"};
  s.times = {Time{1, 2, {"r1", "r2"}}, Time{3, 4, {}}};
  s.zone = "0 0";
  s.key = "prompt";
  s.attributes = {Attribute::flag("recvonly"), Attribute::make("x", "")};
  MediaDescription m = MediaDescription::make("audio", 49170, "RTP/AVP", {"0", "8"});
  m.port_count = 2;
  m.title = "t";
  m.connection = Connection{"IN", "IP4", "224.2.1.1/127"};
  m.bandwidths = {"RS:0"};
  m.key = "clear:x";
  m.attributes = {Attribute::make("rtpmap", "0 PCMU/8000")};
  s.media.push_back(m);
  s.media.push_back(MediaDescription::make("video", 0, "RTP/AVP", {}));
  std::string expected = lines({"v=0", "o=- 7 8 IN IP4 192.0.2.1", "s=", "i=info", "u=http://example.com/",
                                "e=a@example.com", "e=b@example.com", "p=+1 555", "c=IN IP4 192.0.2.1", "b=AS:64",
                                "t=1 2", "r=r1", "r=r2", "t=3 4", "z=0 0", "k=prompt", "a=recvonly", "a=x:",
                                "m=audio 49170/2 RTP/AVP 0 8", "i=t", "c=IN IP4 224.2.1.1/127", "b=RS:0", "k=clear:x",
                                "a=rtpmap:0 PCMU/8000", "m=video 0 RTP/AVP"});
  EXPECT_EQ(s.to_string(), expected);
  // Reading the written text gives back the same fields.
  auto back = SdpLimits::default_parse(s.to_string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace tovrek::core::sdp
