// ICE attributes of SDP, credentials and host address selection.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek-nat/ice/host_addresses.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"

namespace tovrek::nat {
namespace {

using namespace core::sdp;

TEST(IceCredentials, Limits) {
  std::string pwd22(22, 'p');
  EXPECT_TRUE(IceCredentials::parse("abcd", pwd22, 256));
  EXPECT_FALSE(IceCredentials::parse("abc", pwd22, 256));
  EXPECT_FALSE(IceCredentials::parse("abcd", std::string(21, 'p'), 256));
  EXPECT_TRUE(IceCredentials::parse("abcd", std::string(256, 'p'), 256));
  EXPECT_FALSE(IceCredentials::parse("abcd", std::string(257, 'p'), 256));
  EXPECT_FALSE(IceCredentials::parse_local(std::string(33, 'u'), pwd22));
  EXPECT_TRUE(IceCredentials::parse_local(std::string(32, 'u'), pwd22));
  EXPECT_TRUE(IceCredentials::parse(std::string(33, 'u'), pwd22, 256));
  EXPECT_TRUE(IceCredentials::parse("a+/9", "Az09+/Az09+/Az09+/Az09", 256));
  EXPECT_FALSE(IceCredentials::parse("ab=d", pwd22, 256));
  EXPECT_FALSE(IceCredentials::parse("ab-d", pwd22, 256));
  EXPECT_FALSE(IceCredentials::parse("abcd", std::string(21, 'p') + "=", 256));
  EXPECT_FALSE(IceCredentials::parse("abcd", std::string(21, 'p') + "-", 256));
  auto c = IceCredentials::parse("abcd", pwd22, 256);
  EXPECT_EQ(c->ufrag, "abcd");
  EXPECT_EQ(c->pwd.text(), pwd22);
  EXPECT_EQ(to_string(c->pwd), "REDACTED");
}

TEST(CandidateLine, WriteAndRead) {
  SdpCandidate c{"1", 1, 2130706431, *SocketAddress::parse("10.0.1.1:8998"), CandidateType::Host, std::nullopt};
  Attribute a = write_candidate_line(c);
  EXPECT_EQ(a.name, "candidate");
  EXPECT_EQ(*a.value, "1 1 UDP 2130706431 10.0.1.1 8998 typ host");
  EXPECT_EQ(parse_candidate_line(*a.value), c);
  EXPECT_EQ(parse_candidate_line("1 1 udp 2130706431 10.0.1.1 8998 typ host"), c);
  EXPECT_EQ(parse_candidate_line("  1\t1  uDp +2130706431 10.0.1.1 +8998 typ host  "), c);

  SdpCandidate r{"Rly+/9", 2, 16777215, *SocketAddress::parse("[2001:db8::1]:3478"), CandidateType::Relayed,
                 *SocketAddress::parse("192.0.2.1:6000")};
  Attribute ra = write_candidate_line(r);
  EXPECT_EQ(*ra.value, "Rly+/9 2 UDP 16777215 2001:db8::1 3478 typ relay raddr 192.0.2.1 rport 6000");
  EXPECT_EQ(parse_candidate_line(*ra.value), r);
  for (std::string_view t : {"srflx", "prflx"}) {
    auto p = parse_candidate_line(fmt::format("f 1 UDP 1 ::1 0 typ {}", t));
    ASSERT_TRUE(p);
    EXPECT_EQ(to_string(p->kind), t);
  }
}

TEST(CandidateLine, Refusals) {
  for (std::string_view bad : {
           "1 1 TCP 2130706431 10.0.1.1 8998 typ host",
           "1 1 UDP 0 10.0.1.1 8998 typ host",
           "1 0 UDP 1 10.0.1.1 8998 typ host",
           "1 1 UDP 1 10.0.1.1 8998 typ HOST",
           "1 1 UDP 1 10.0.1.1 8998 type host",
           "1 1 UDP 1 host.example 8998 typ host",
           "1 1 UDP 1 10.0.1.1 65536 typ host",
           "1 65536 UDP 1 10.0.1.1 1 typ host",
           "1 1 UDP 4294967296 10.0.1.1 1 typ host",
           "1 + UDP 1 10.0.1.1 1 typ host",
           "1 -1 UDP 1 10.0.1.1 1 typ host",
           "1 1 UDP 1 10.0.1.1 1 typ",
           "1 1 UDP 1 [::1] 1 typ host",
           "123456789012345678901234567890123 1 UDP 1 10.0.1.1 1 typ host",
           "a-b 1 UDP 1 10.0.1.1 1 typ host",
           "",
       }) {
    EXPECT_FALSE(parse_candidate_line(bad)) << bad;
  }
  EXPECT_TRUE(parse_candidate_line("12345678901234567890123456789012 65535 UDP 4294967295 10.0.1.1 1 typ host"));
}

TEST(CandidateLine, RelatedAddressIsOptional) {
  auto no_rport = parse_candidate_line("1 1 UDP 1 10.0.1.1 1 typ srflx raddr 10.0.1.2");
  ASSERT_TRUE(no_rport);
  EXPECT_FALSE(no_rport->related_address);
  auto bad = parse_candidate_line("1 1 UDP 1 10.0.1.1 1 typ srflx raddr name rport 9");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->related_address);
  auto with = parse_candidate_line("1 1 UDP 1 10.0.1.1 1 typ srflx raddr 10.0.1.1 rport 8998 generation 0");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->related_address, SocketAddress::parse("10.0.1.1:8998"));
}

SessionDescription session_with(std::string_view body) {
  auto s = SdpLimits::default_parse(body);
  EXPECT_TRUE(s) << body;
  return *s;
}

const char kHead[] = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";

TEST(IceSdp, WritesCredentialsCandidatesPacingAndLite) {
  SessionDescription s = SessionDescription::make(Origin::make(1, 1, *IpAddress::parse("192.0.2.1")),
                                                  Connection::make(*IpAddress::parse("192.0.2.1")));
  MediaDescription m = MediaDescription::make("audio", 5000, "RTP/AVP", {"0"});
  IceCredentials creds = *IceCredentials::parse_local("uFrg", "passwordpasswordpassword");
  std::vector<SdpCandidate> cands{
      {"1", 1, 2130706431, *SocketAddress::parse("192.0.2.1:5000"), CandidateType::Host, std::nullopt}};
  write_ice_credentials(m, creds, cands);
  s.media.push_back(m);
  write_ice_pacing(s, Duration::from_parts(1, 250'999'999));
  write_ice_lite(s);
  std::string text = s.to_string();
  EXPECT_NE(text.find("a=ice-pacing:1250\r\na=ice-lite\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a=ice-ufrag:uFrg\r\na=ice-pwd:passwordpasswordpassword\r\na=ice-options:ice2\r\n"
                      "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\n"),
            std::string::npos)
      << text;

  SessionDescription back = session_with(text);
  auto d = parse_ice_session_attributes(back, back.media[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ufrag, "uFrg");
  EXPECT_EQ(d->pwd.text(), "passwordpasswordpassword");
  EXPECT_EQ(d->candidates, cands);
  EXPECT_EQ(d->pacing, Duration::from_millis(1250));
  EXPECT_TRUE(d->lite);
  EXPECT_TRUE(d->ice2);
  EXPECT_FALSE(d->mismatch);
}

TEST(IceSdp, ReadsAcrossLevels) {
  SessionDescription s = session_with(std::string(kHead) +
                                      "c=IN IP4 192.0.2.1\r\nt=0 0\r\na=ice-ufrag:sess\r\na=ice-options:trickle ice2\r\n"
                                      "a=ice-pacing:50\r\n"
                                      "m=audio 5000 RTP/AVP 0\r\na=ice-pwd:mediapasswordmediapassword\r\na=ice-lite\r\n"
                                      "a=ice-mismatch\r\na=candidate:bad line\r\n"
                                      "a=candidate:2 1 UDP 5 192.0.2.1 5000 typ host\r\n");
  auto d = parse_ice_session_attributes(s, s.media[0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ufrag, "sess");
  EXPECT_EQ(d->pwd.text(), "mediapasswordmediapassword");
  EXPECT_FALSE(d->lite);
  EXPECT_TRUE(d->ice2);
  EXPECT_TRUE(d->mismatch);
  EXPECT_EQ(d->pacing, Duration::from_millis(50));
  ASSERT_EQ(d->candidates.size(), 1u);
  EXPECT_EQ(d->candidates[0].foundation, "2");
}

TEST(IceSdp, MissingOrValuelessCredentialsAndPacingForms) {
  auto read = [](std::string_view session_attrs, std::string_view media_attrs) {
    SessionDescription s = session_with(std::string(kHead) + "t=0 0\r\n" + std::string(session_attrs) +
                                        "m=audio 5000 RTP/AVP 0\r\n" + std::string(media_attrs));
    return parse_ice_session_attributes(s, s.media[0]);
  };
  EXPECT_FALSE(read("a=ice-ufrag:abcd\r\n", ""));
  EXPECT_FALSE(read("a=ice-ufrag:abcd\r\na=ice-pwd:x\r\n", "a=ice-ufrag\r\n"));
  EXPECT_TRUE(read("a=ice-ufrag:abcd\r\na=ice-pwd:x\r\n", ""));
  EXPECT_FALSE(read("a=ice-ufrag:a\r\na=ice-pwd:x\r\na=ice-options:ICE2\r\n", "")->ice2);
  EXPECT_FALSE(read("a=ice-ufrag:a\r\na=ice-pwd:x\r\na=ice-options:ice2\r\n", "a=ice-options:trickle\r\n")->ice2);
  EXPECT_TRUE(read("a=ice-ufrag:a\r\na=ice-pwd:x\r\na=ice-options:ice2\r\n", "a=ice-options\r\n")->ice2);
  for (std::string_view bad : {"+50", "", "12345678901", "5 0", "-1"}) {
    auto d = read(fmt::format("a=ice-ufrag:a\r\na=ice-pwd:x\r\na=ice-pacing:{}\r\n", bad), "");
    EXPECT_FALSE(d->pacing) << bad;
  }
  EXPECT_EQ(read("a=ice-ufrag:a\r\na=ice-pwd:x\r\na=ice-pacing:1234567890\r\n", "")->pacing,
            Duration::from_millis(1234567890));
  EXPECT_FALSE(read("a=ice-ufrag:a\r\na=ice-pwd:x\r\n", "a=ice-pacing:50\r\n")->pacing);
}

struct Destination {
  std::string session;  // after t=
  std::string media;    // m= line and what follows
};

bool mismatch(const Destination& d, const std::vector<SdpCandidate>& cands, bool skip_rtcp = false) {
  SessionDescription s = session_with(std::string(kHead) + d.session + "t=0 0\r\n" + d.media);
  return check_default_destination(s, s.media[0], cands, skip_rtcp);
}

SdpCandidate cand(uint16_t component, const char* addr) {
  return {"1", component, 1, *SocketAddress::parse(addr), CandidateType::Host, std::nullopt};
}

TEST(IceSdp, DefaultDestination) {
  EXPECT_FALSE(mismatch({"c=IN IP4 0.0.0.0\r\n", "m=audio 9 RTP/AVP 0\r\n"}, {}, true));
  EXPECT_FALSE(mismatch({"", "m=audio 9 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"}, {}));
  Destination d{"c=IN IP4 192.0.2.1\r\n", "m=audio 5000 RTP/AVP 0\r\n"};
  std::vector<SdpCandidate> both{cand(1, "192.0.2.1:5000"), cand(2, "192.0.2.1:5001")};
  std::vector<SdpCandidate> rtp_only{cand(1, "192.0.2.1:5000")};
  EXPECT_FALSE(mismatch(d, both));
  EXPECT_TRUE(mismatch(d, rtp_only));
  EXPECT_FALSE(mismatch(d, rtp_only, true));
  EXPECT_TRUE(mismatch(d, {}));
  EXPECT_TRUE(mismatch(d, {cand(2, "192.0.2.1:5000"), cand(2, "192.0.2.1:5001")}));
  EXPECT_FALSE(mismatch({"c=IN IP4 192.0.2.1\r\nb=RR:0\r\n", "m=audio 5000 RTP/AVP 0\r\nb=RS: 0 \r\n"}, rtp_only));
  EXPECT_TRUE(mismatch({"c=IN IP4 192.0.2.1\r\nb=RR:0\r\n", "m=audio 5000 RTP/AVP 0\r\n"}, rtp_only));
  EXPECT_TRUE(mismatch({"c=IN IP4 192.0.2.1\r\nb=RS:0\r\nb=RR:00\r\n", "m=audio 5000 RTP/AVP 0\r\n"}, rtp_only));
  // No connection, or a host name: not a mismatch.
  EXPECT_FALSE(mismatch({"", "m=audio 5000 RTP/AVP 0\r\n"}, {}));
  EXPECT_FALSE(mismatch({"c=IN IP4 host.example\r\n", "m=audio 5000 RTP/AVP 0\r\n"}, {}));
  // The media section's c= wins over the session's.
  EXPECT_FALSE(mismatch({"c=IN IP4 203.0.113.1\r\n", "m=audio 5000 RTP/AVP 0\r\nc=IN IP4 192.0.2.1\r\n"}, both));
}

TEST(IceSdp, RtcpAttributeMovesTheRtcpDestination) {
  std::vector<SdpCandidate> moved{cand(1, "192.0.2.1:5000"), cand(2, "192.0.2.9:5002")};
  EXPECT_FALSE(mismatch({"c=IN IP4 192.0.2.1\r\n", "m=audio 5000 RTP/AVP 0\r\na=rtcp:5002 IN IP4 192.0.2.9\r\n"}, moved));
  EXPECT_TRUE(mismatch({"c=IN IP4 192.0.2.1\r\n", "m=audio 5000 RTP/AVP 0\r\na=rtcp:5002\r\n"}, moved));
  EXPECT_FALSE(mismatch({"c=IN IP4 192.0.2.1\r\n", "m=audio 5000 RTP/AVP 0\r\na=rtcp:x\r\n"}, {cand(1, "192.0.2.1:5000")}));
  EXPECT_FALSE(mismatch({"c=IN IP4 192.0.2.1\r\n", "m=audio 5000 RTP/AVP 0\r\na=rtcp:5002 IN IP4 name\r\n"},
                        {cand(1, "192.0.2.1:5000")}));
  EXPECT_FALSE(mismatch({"c=IN IP4 192.0.2.1\r\n", "m=audio 65535 RTP/AVP 0\r\n"}, {cand(1, "192.0.2.1:65535")}));
}

TEST(HostAddresses, KeepsOnlyUsableUnicast) {
  std::vector<HostAddress> in;
  for (const char* a : {"192.168.1.10:5000", "127.0.0.1:5000", "169.254.3.4:5000", "0.0.0.0:5000", "239.1.1.1:5000",
                        "255.255.255.255:5000", "224.0.0.1:5000", "[fe80::1]:5000", "[::1]:5000", "[::]:5000",
                        "[fec0::1]:5000", "[ff02::1]:5000", "[::ffff:192.0.2.1]:5000", "[::192.0.2.1]:5000",
                        "192.168.1.11:0", "[2001:db8::1]:5000"})
    in.push_back({1, *SocketAddress::parse(a)});
  std::vector<std::string> kept;
  for (const HostAddress& h : usable_host_addresses(in)) kept.push_back(to_string(h.address));
  EXPECT_EQ(kept, (std::vector<std::string>{"192.168.1.10:5000", "169.254.3.4:5000", "[fe80::1]:5000",
                                            "[2001:db8::1]:5000"}));
}

}  // namespace
}  // namespace tovrek::nat
