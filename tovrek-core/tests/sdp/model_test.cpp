#include <gtest/gtest.h>

#include "lines.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;

SessionDescription read_model(std::string_view body) {
  auto r = SdpLimits::default_parse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  return r ? *r : SessionDescription{};
}

const std::string kModelHead = lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0 0"});

TEST(SdpModel, AttributeNamesCompareByteForByte) {
  auto s = read_model(kModelHead + lines({"a=Ice-Ufrag:x", "m=audio 9 RTP/AVP 0", "a=RTCP-MUX"}));
  EXPECT_EQ(s.attribute("ice-ufrag"), nullptr);
  EXPECT_NE(s.attribute("Ice-Ufrag"), nullptr);
  EXPECT_FALSE(s.media[0].has_rtcp_mux());
  EXPECT_TRUE(s.media[0].has_attribute("RTCP-MUX"));
}

TEST(SdpModel, Directions) {
  auto s = read_model(kModelHead + lines({"a=sendonly:x", "a=recvonly", "m=audio 9 RTP/AVP 0", "a=sendonly:x",
                               "m=audio 9 RTP/AVP 0", "m=audio 9 RTP/AVP 0", "a=inactive"}));
  // A direction name with a value counts at media level only.
  EXPECT_EQ(s.attributes[0].direction(), std::nullopt);
  EXPECT_EQ(s.direction(), Direction::RecvOnly);
  EXPECT_EQ(s.media[0].direction(s), Direction::SendOnly);
  EXPECT_EQ(s.media[1].direction(s), Direction::RecvOnly);
  EXPECT_EQ(s.media[2].direction(s), Direction::Inactive);
  auto plain = read_model(kModelHead + "m=audio 9 RTP/AVP 0\r\n");
  EXPECT_EQ(plain.media[0].direction(plain), Direction::SendRecv);
}

TEST(SdpModel, AttributeOrSession) {
  auto s = read_model(kModelHead + lines({"a=ice-ufrag:S", "a=ice-pwd:P", "m=audio 9 RTP/AVP 0", "a=ice-ufrag:M",
                               "m=audio 9 RTP/AVP 0", "a=ice-pwd"}));
  auto [u0, p0] = s.media[0].attribute_or_session(s, "ice-ufrag", "ice-pwd");
  EXPECT_EQ(u0, "M");
  EXPECT_EQ(p0, "P");
  auto [u1, p1] = s.media[1].attribute_or_session(s, "ice-ufrag", "ice-pwd");
  EXPECT_EQ(u1, "S");
  EXPECT_EQ(p1, std::nullopt);  // the valueless media-level one decides
}

TEST(SdpModel, XrVoipMetricsMediaLevelDecides) {
  auto s = read_model(kModelHead + lines({"a=rtcp-xr:voip-metrics", "m=audio 9 RTP/AVP 0", "a=rtcp-xr:foo",
                               "m=audio 9 RTP/AVP 0", "m=audio 9 RTP/AVP 0", "a=rtcp-xr:rcvr-rtt=all voip-metrics",
                               "m=audio 9 RTP/AVP 0", "a=rtcp-xr:voip-metrics-x"}));
  EXPECT_FALSE(xr_voip_metrics(s, s.media[0]));
  EXPECT_TRUE(xr_voip_metrics(s, s.media[1]));
  EXPECT_TRUE(xr_voip_metrics(s, s.media[2]));
  EXPECT_FALSE(xr_voip_metrics(s, s.media[3]));
}

TEST(SdpModel, Bandwidths) {
  EXPECT_EQ(bandwidth_value("AS", "AS:64"), uint64_t{64});
  EXPECT_EQ(bandwidth_value("AS", "AS:+64"), uint64_t{64});
  EXPECT_EQ(bandwidth_value("AS", "as:64"), std::nullopt);
  EXPECT_EQ(bandwidth_value("AS", "AS:"), std::nullopt);
  EXPECT_EQ(bandwidth_value("AS", "AS:18446744073709551616"), std::nullopt);
  EXPECT_TRUE(rtcp_disabled({"RS:0"}, {"RR:0"}));
  EXPECT_FALSE(rtcp_disabled({"RS:0"}, {}));
  EXPECT_FALSE(rtcp_disabled({"RS:0", "RR:0"}, {"RR:800"}));  // the media level is found first
}

TEST(SdpModel, FmtpAndRtpmap) {
  auto s = read_model(kModelHead + lines({"m=audio 9 RTP/AVP 96 101", "a=fmtp:101", "a=fmtp:101 0-15", "a=rtpmap:96 opus",
                               "a=rtpmap:96 opus/48000/2", "a=fmtp:+96 ", "a=fmtp:256 x"}));
  const auto& m = s.media[0];
  EXPECT_EQ(m.fmtp(101), "0-15");
  EXPECT_EQ(m.fmtp(96), "");
  EXPECT_EQ(m.fmtp(0), std::nullopt);
  auto map = m.rtpmap(96);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->encoding, "opus");
  EXPECT_EQ(map->clock_rate, 48000u);
  EXPECT_EQ(map->parameters, "2");
  EXPECT_EQ(m.rtpmap(0), std::nullopt);  // the static table is not consulted
  EXPECT_EQ(attributes_for_format(m.attributes, "rtpmap", 96).size(), 2u);
}

TEST(SdpModel, RtpmapParsing) {
  struct Case {
    const char* value;
    std::optional<Rtpmap> expected;
  } cases[] = {
      {"0 PCMU/8000", Rtpmap{0, "PCMU", 8000, std::nullopt}},
      {"111 opus/48000/2", Rtpmap{111, "opus", 48000, "2"}},
      {"+96 x/1/a/b", Rtpmap{96, "x", 1, "a/b"}},
      {"96 opus", std::nullopt},
      {"96 /8000", std::nullopt},
      {"256 x/8000", std::nullopt},
      {"+ x/8000", std::nullopt},
      {"96 x/", std::nullopt},
      {"96 x/4294967296", std::nullopt},
      {"96", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Rtpmap::parse(c.value), c.expected) << c.value;
  EXPECT_EQ((Rtpmap{111, "opus", 48000, "2"}.to_value()), "111 opus/48000/2");
}

TEST(SdpModel, StaticPayloadTypes) {
  EXPECT_EQ(StaticPayloadType::name(0), (Rtpmap{0, "PCMU", 8000, std::nullopt}));
  EXPECT_EQ(StaticPayloadType::name(9), (Rtpmap{9, "G722", 8000, std::nullopt}));
  EXPECT_EQ(StaticPayloadType::name(10), (Rtpmap{10, "L16", 44100, "2"}));
  EXPECT_EQ(StaticPayloadType::name(11), (Rtpmap{11, "L16", 44100, std::nullopt}));
  EXPECT_EQ(StaticPayloadType::name(17), (Rtpmap{17, "DVI4", 22050, std::nullopt}));
  EXPECT_EQ(StaticPayloadType::name(34), (Rtpmap{34, "H263", 90000, std::nullopt}));
  for (uint8_t pt : {1, 2, 19, 24, 27, 29, 30, 35, 96}) EXPECT_EQ(StaticPayloadType::name(pt), std::nullopt) << int(pt);
}

TEST(SdpModel, ConnectionsAndProtocols) {
  EXPECT_EQ((Connection{"IN", "IP4", "224.2.1.1/127"}.ip_addr()), IpAddress::parse("224.2.1.1"));
  EXPECT_EQ((Connection{"IN", "IP4", "host.example.com"}.ip_addr()), std::nullopt);
  EXPECT_TRUE((Connection{"IN", "IP4", "0.0.0.0"}.is_unspecified()));
  EXPECT_TRUE((Connection{"IN", "IP6", "::"}.is_unspecified()));
  EXPECT_FALSE((Connection{"IN", "IP4", "192.0.2.1"}.is_unspecified()));
  auto proto = [](const char* p) { return MediaDescription::make("audio", 9, p, {}).is_secure(); };
  EXPECT_TRUE(proto("udp/tls/rtp/savpf"));
  EXPECT_TRUE(proto("RTP/SAVP"));
  EXPECT_FALSE(proto("RTP/SAVPX"));
  EXPECT_FALSE(proto("RTP/AVP"));
}

TEST(SdpModel, ReofferSetup) {
  auto m = MediaDescription::make("audio", 9, "UDP/TLS/RTP/SAVP", {"0"});
  m.attributes = {Attribute::make("setup", "active"), Attribute::flag("setup")};
  auto plain = m;
  plain.reoffer_setup();
  EXPECT_EQ(plain, m);  // no fingerprint: unchanged
  m.attributes.push_back(Attribute::make("fingerprint", "sha-256 AB"));
  m.reoffer_setup();
  EXPECT_EQ(m.attributes[0], Attribute::make("setup", "actpass"));
  EXPECT_EQ(m.attributes[1], Attribute::make("setup", "actpass"));
}

}  // namespace
}  // namespace tovrek::core::sdp
