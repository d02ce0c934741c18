// RTP-layer SDP values: profiles, rtcp-fb lines, the feedback agreement and
// answer, red generations and the T.140 cps parameter.
#include <array>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-rtp/sdp_attributes.hpp"

namespace tovrek::rtp {
namespace {

using core::sdp::Attribute;
using core::sdp::MediaDescription;

// Profile names match without regard to letter case, but the whole string has to match: a trailing
// space or a UDP/TLS/ prefix gives nullopt. is_feedback_profile, tested further down, does take
// the prefixed form.
TEST(SdpRtp, Profiles) {
  EXPECT_EQ(parse_rtp_profile("RTP/SAVPF"), RtpProfile::Savpf);
  EXPECT_EQ(parse_rtp_profile("rtp/savpf"), RtpProfile::Savpf);
  EXPECT_EQ(parse_rtp_profile("RTP/AVP"), RtpProfile::Avp);
  EXPECT_EQ(parse_rtp_profile("RTP/SAVP"), RtpProfile::Savp);
  EXPECT_EQ(parse_rtp_profile("RTP/AVPF"), RtpProfile::Avpf);
  EXPECT_EQ(parse_rtp_profile("RTP/AVP "), std::nullopt);
  EXPECT_EQ(parse_rtp_profile("UDP/TLS/RTP/SAVPF"), std::nullopt);
}

// A payload type is seven bits, so 127 is the last value taken. A sign is refused even where the
// number after it would fit.
TEST(SdpRtp, PayloadTypes) {
  EXPECT_EQ(parse_payload_type("0"), 0);
  EXPECT_EQ(parse_payload_type("127"), 127);
  EXPECT_EQ(parse_payload_type("128"), std::nullopt);
  EXPECT_EQ(parse_payload_type("+96"), std::nullopt);
  EXPECT_EQ(parse_payload_type(""), std::nullopt);
}

TEST(SdpRtp, RtcpFbValues) {
  using Kind = RtcpFeedback::Kind;
  // The wildcard "*" is held as an empty payload type, and the last field stays 0 for kinds
  // without a number.
  EXPECT_EQ(parse_rtcp_fb("* nack"), (RtcpFeedback{std::nullopt, Kind::Nack, 0}));
  EXPECT_EQ(parse_rtcp_fb("96 nack pli"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 trr-int 1000"), (RtcpFeedback{96, Kind::TrrInt, 1000}));
  EXPECT_EQ(parse_rtcp_fb("128 nack"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 trr-int"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 trr-int "), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 trr-int +100"), std::nullopt);
  // 4294967296 is 2^32, one more than a uint32_t holds. It has to be refused, since wrapping would
  // turn it into an interval of 0.
  EXPECT_EQ(parse_rtcp_fb("96 trr-int 4294967296"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 trr-int 4294967295"), (RtcpFeedback{96, Kind::TrrInt, 4294967295u}));
  EXPECT_EQ(parse_rtcp_fb("96 trr-int 10 20"), std::nullopt);
  // Exactly one space separates the parts, so a doubled space fails instead of being skipped.
  EXPECT_EQ(parse_rtcp_fb("96  nack"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("96 ccm fir"), std::nullopt);
  EXPECT_EQ(parse_rtcp_fb("x nack"), std::nullopt);

  // fmt() is the reverse of parsing: the empty payload type is written as "*" again.
  EXPECT_EQ((RtcpFeedback{std::nullopt, Kind::Nack, 0}).fmt(), Attribute::make("rtcp-fb", "* nack"));
  EXPECT_EQ((RtcpFeedback{96, Kind::TrrInt, 1000}).fmt(), Attribute::make("rtcp-fb", "96 trr-int 1000"));
}

MediaDescription avpf(std::vector<Attribute> attributes, const char* protocol = "RTP/AVPF") {
  MediaDescription m = MediaDescription::make("audio", 49170, protocol, {"96", "97"});
  m.attributes = std::move(attributes);
  return m;
}

TEST(SdpRtp, NegotiateTrrIntPrefersThePayloadType) {
  const Attribute any = Attribute::make("rtcp-fb", "* trr-int 5000");
  const Attribute for96 = Attribute::make("rtcp-fb", "96 trr-int 1000");
  // Both orders are tried because a line for the payload type has to beat the wildcard wherever it
  // stands: 96 gets 1000 ms, while 97 falls back to 5000 ms.
  for (const auto& m : {avpf({any, for96}), avpf({for96, any})}) {
    EXPECT_EQ(negotiate_rtcp_feedback(m, 96).trr_interval, Duration::from_secs(1));
    EXPECT_EQ(negotiate_rtcp_feedback(m, 97).trr_interval, Duration::from_secs(5));
    EXPECT_FALSE(negotiate_rtcp_feedback(m, 96).generic_nack);
  }
  // Of two trr-int lines for 96 the first wins, 1500 over 2000. The nack for 97 does not spill
  // over to 96, and an rtcp-fb attribute without a value is passed over.
  const auto m = avpf({Attribute::make("rtcp-fb", "97 nack"), Attribute::make("rtcp-fb", "96 trr-int 1500"),
                       Attribute::make("rtcp-fb", "96 trr-int 2000"), Attribute::flag("rtcp-fb")});
  EXPECT_EQ(negotiate_rtcp_feedback(m, 96), (Negotiated{false, Duration::from_millis(1500), false}));
  EXPECT_EQ(negotiate_rtcp_feedback(m, 97), (Negotiated{true, std::nullopt, false}));
  EXPECT_FALSE(has_rtcp_rsize(m));
  EXPECT_TRUE(has_rtcp_rsize(avpf({Attribute::flag("rtcp-rsize")})));
}

TEST(SdpRtp, AnswerNormalisesAndFilters) {
  // Two rtcp-fb lines survive: 98 is not among the answered payload types, and "nack pli" and
  // "goog-remb" are not kinds the parser takes. "0100" comes back as 100 because the answer is
  // written from the parsed number, not copied from the offer.
  const auto offer = avpf({Attribute::make("rtcp-fb", "* nack"), Attribute::make("rtcp-fb", "96 trr-int 0100"),
                           Attribute::make("rtcp-fb", "98 nack"), Attribute::make("rtcp-fb", "96 nack pli"),
                           Attribute::make("rtcp-fb", "96 goog-remb"), Attribute::flag("rtcp-rsize")});
  const std::array<uint8_t, 1> pts{96};
  EXPECT_EQ(answer_rtcp_feedback(offer, pts, true),
            (std::vector<Attribute>{Attribute::make("rtcp-fb", "* nack"), Attribute::make("rtcp-fb", "96 trr-int 100"),
                                    Attribute::flag("rtcp-rsize")}));
  // With reduced size declined by the last argument, rtcp-rsize drops out and the two rtcp-fb
  // lines remain.
  EXPECT_EQ(answer_rtcp_feedback(offer, pts, false).size(), 2u);
  EXPECT_EQ(answer_rtcp_feedback(avpf({Attribute::make("rtcp-fb", "* nack")}, "RTP/SAVPF"), pts, false).size(), 1u);
  // Every protocol whose last part is AVPF or SAVPF is a feedback profile, DTLS-SRTP's too.
  const std::pair<const char*, bool> protocols[] = {
      {"RTP/AVPF", true},  {"RTP/SAVPF", true}, {"UDP/TLS/RTP/SAVPF", true}, {"udp/tls/rtp/savpf", true},
      {"RTP/AVP", false},  {"RTP/SAVP", false}, {"UDP/TLS/RTP/SAVP", false}, {"RTP/AVPF ", false},
  };
  for (const auto& [protocol, feedback] : protocols) {
    EXPECT_EQ(is_feedback_profile(protocol), feedback) << protocol;
    // A feedback profile gets both attributes back. Any other gets none, not even rtcp-rsize,
    // although the caller allows it.
    const auto answer =
        answer_rtcp_feedback(avpf({Attribute::make("rtcp-fb", "* nack"), Attribute::flag("rtcp-rsize")}, protocol), pts, true);
    EXPECT_EQ(answer.size(), feedback ? 2u : 0u) << protocol;
  }
  // An RTP/AVP offer gets no feedback attributes back.
  EXPECT_TRUE(answer_rtcp_feedback(avpf({Attribute::make("rtcp-fb", "* nack"), Attribute::flag("rtcp-rsize")}, "RTP/AVP"),
                                   pts, true)
                  .empty());
}

TEST(SdpRtp, RedGenerations) {
  // The result counts the entries after the first, so three entries give 2 redundant generations
  // and a lone "100" gives 0.
  EXPECT_EQ(parse_red_fmtp("100/100/100", 100), 2);
  // Spaces and a plus sign are accepted here, unlike in parse_payload_type.
  EXPECT_EQ(parse_red_fmtp(" 100 / +100 ", 100), 1);
  EXPECT_EQ(parse_red_fmtp("100/101", 100), std::nullopt);
  EXPECT_EQ(parse_red_fmtp("100", 100), 0);
  EXPECT_EQ(parse_red_fmtp("", 100), std::nullopt);
  EXPECT_EQ(parse_red_fmtp("100//100", 100), std::nullopt);
  // 356 is 256 + 100, so cutting it to eight bits before comparing would wrongly match payload
  // type 100.
  EXPECT_EQ(parse_red_fmtp("356", 100), std::nullopt);
}

TEST(SdpRtp, Cps) {
  // A cps of 0 does not count and the search goes on to the next parameter. Names match in either
  // letter case, with spaces around the equals sign allowed.
  EXPECT_EQ(fmtp_cps("cps=0; CPS = 30"), 30u);
  EXPECT_EQ(fmtp_cps("cps=abc"), std::nullopt);
  // A cps without a value is skipped in the same way, so the later "+25" is found.
  EXPECT_EQ(fmtp_cps("foo=1;cps;cps=+25"), 25u);
  EXPECT_EQ(fmtp_cps("cps=4294967296"), std::nullopt);
  EXPECT_EQ(fmtp_cps(""), std::nullopt);
}

}  // namespace
}  // namespace tovrek::rtp
