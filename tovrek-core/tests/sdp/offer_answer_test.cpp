#include <gtest/gtest.h>

#include "lines.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;

SessionDescription read_offer(std::string_view body) {
  auto r = SdpLimits::default_parse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  return r ? *r : SessionDescription{};
}

std::string section_text(const MediaDescription& m) {
  std::string out;
  m.fmt(out);
  return out;
}

OfferedFormat format(uint8_t pt, const char* encoding, uint32_t rate) { return OfferedFormat{pt, encoding, rate, {}, {}}; }

TEST(Offer, TelephoneEventsOnePerClockRate) {
  MediaOffer offer{{format(0, "PCMU", 8000), format(9, "G722", 8000), format(111, "opus", 48000)}, {}, true};
  offer.formats[2].parameters = "2";
  offer.formats[2] = std::move(offer.formats[2]).with_fmtp("useinbandfec=1");
  EXPECT_EQ(telephone_event_payloads(offer), (std::vector<std::pair<uint8_t, uint32_t>>{{96, 8000}, {97, 48000}}));
  auto m = MediaDescription::offer(offer, "audio", 49170, Direction::SendRecv);
  EXPECT_EQ(section_text(m), lines({"m=audio 49170 RTP/AVP 0 9 111 96 97", "a=rtpmap:0 PCMU/8000", "a=rtpmap:9 G722/8000",
                                    "a=rtpmap:111 opus/48000/2", "a=fmtp:111 useinbandfec=1",
                                    "a=rtpmap:96 telephone-event/8000", "a=fmtp:96 0-15",
                                    "a=rtpmap:97 telephone-event/48000", "a=fmtp:97 0-15", "a=sendrecv"}));
}

TEST(Offer, TelephoneEventNumbersSkipUsedOnes) {
  MediaOffer used{{format(96, "opus", 8000), format(97, "x", 8000)}, {}, true};
  EXPECT_EQ(telephone_event_payloads(used), (std::vector<std::pair<uint8_t, uint32_t>>{{98, 8000}}));
  MediaOffer none{{}, {}, true};
  EXPECT_EQ(telephone_event_payloads(none), (std::vector<std::pair<uint8_t, uint32_t>>{{96, 8000}}));
  MediaOffer off{{format(0, "PCMU", 8000)}, {}, false};
  EXPECT_TRUE(telephone_event_payloads(off).empty());
  // Every dynamic number taken: no telephone events at all.
  MediaOffer full{{}, {}, true};
  for (unsigned pt = 96; pt <= 127; ++pt) full.formats.push_back(format(static_cast<uint8_t>(pt), "x", 8000));
  EXPECT_TRUE(telephone_event_payloads(full).empty());
  // Numbers running out for a later rate: that rate gets none.
  MediaOffer late{{}, {}, true};
  for (unsigned pt = 96; pt <= 126; ++pt) late.formats.push_back(format(static_cast<uint8_t>(pt), "x", 8000));
  late.formats.push_back(format(0, "y", 16000));
  EXPECT_EQ(telephone_event_payloads(late), (std::vector<std::pair<uint8_t, uint32_t>>{{127, 8000}}));
}

TEST(Offer, KeyingDecidesProtocolAndKeyLines) {
  MediaOffer base{{format(0, "PCMU", 8000)}, {}, false, true, true};
  auto dtls = MediaDescription::offer(
      std::move(base).with_keying(OfferKeying{OfferKeying::Dtls{"sha-256 AB:CD", "actpass"}}), "audio", 9,
      Direction::SendOnly);
  EXPECT_EQ(section_text(dtls), lines({"m=audio 9 UDP/TLS/RTP/SAVP 0", "a=rtpmap:0 PCMU/8000", "a=rtcp-mux",
                                       "a=rtcp-xr:voip-metrics", "a=fingerprint:sha-256 AB:CD", "a=setup:actpass",
                                       "a=sendonly"}));
  auto key = CryptoAttribute::make(1, SrtpSuite::AesCm80,
                                   SdesKey::make(as_bytes("0123456789abcdef"), as_bytes("0123456789abcd")));
  std::vector<CryptoFields> keys;
  keys.push_back(key.to_value());
  MediaOffer sdes{{format(8, "PCMA", 8000)}, OfferKeying{OfferKeying::Sdes{keys}}};
  auto s = MediaDescription::offer(sdes, "audio", 4000, Direction::Inactive);
  EXPECT_EQ(section_text(s), lines({"m=audio 4000 RTP/SAVP 8", "a=rtpmap:8 PCMA/8000",
                                    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                    "inline:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNk",
                                    "a=inactive"}));
  MediaOffer best{{format(8, "PCMA", 8000)}, OfferKeying{OfferKeying::SdesBestEffort{keys}}};
  EXPECT_EQ(MediaDescription::offer(best, "audio", 4000, Direction::RecvOnly).protocol, "RTP/AVP");
  EXPECT_EQ(MediaDescription::offer(MediaOffer{}, "audio", 4000, Direction::RecvOnly).protocol, "RTP/AVP");
}

const std::string kOffer = lines({"v=0", "o=alice 1 1 IN IP4 192.0.2.1", "s=talk", "c=IN IP4 192.0.2.1", "t=10 20",
                                  "r=7d 1h 0 25h", "t=30 40", "a=tool:x", "m=audio 49170 RTP/AVP 0 8 101",
                                  "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000",
                                  "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15", "a=fmtp:8 x=1",
                                  "a=sendonly", "m=video 5000 RTP/AVP 96 97", "a=rtpmap:96 H264/90000"});

Origin bob() { return Origin::make(5, 6, *IpAddress::parse("192.0.2.9")); }

TEST(Answer, BuildsEachStreamFromItsDecision) {
  auto offer = read_offer(kOffer);
  auto accepted = MediaDescription::answer_with_formats(offer.media[0], 3000, {"101", "8", "9"});
  EXPECT_EQ(accepted.formats, (std::vector<std::string>{"8", "101"}));
  EXPECT_EQ(accepted.port, 3000);
  accepted = std::move(accepted).with_attribute(Attribute::make("ptime", "20"));
  accepted.direction = Direction::SendRecv;
  auto answer = SessionDescription::answer(offer, bob(), Connection::make(*IpAddress::parse("192.0.2.9")),
                                           {std::move(accepted), std::nullopt});
  ASSERT_TRUE(answer) << to_string(answer.error());
  EXPECT_EQ(answer->to_string(),
            lines({"v=0", "o=- 5 6 IN IP4 192.0.2.9", "s=-", "c=IN IP4 192.0.2.9", "t=10 20", "r=7d 1h 0 25h",
                   "t=30 40", "m=audio 3000 RTP/AVP 8 101", "a=rtpmap:8 PCMA/8000", "a=fmtp:8 x=1",
                   "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15", "a=recvonly", "a=ptime:20",
                   "m=video 0 RTP/AVP 96"}));
}

TEST(Answer, OwnRtpmapAndDirectionAttributes) {
  auto offer = read_offer(kOffer);
  StreamAnswer s{{"101"}, {Attribute::make("rtpmap", "101 telephone-event/8000/1"), Attribute::flag("sendonly"),
                           Attribute::make("sendonly", "kept")},
                 std::nullopt, 3000, Direction::RecvOnly};
  auto answer = SessionDescription::answer(offer, bob(), std::nullopt, {std::move(s), std::nullopt});
  ASSERT_TRUE(answer);
  std::string text;
  answer->media[0].fmt(text);
  // Offered sendonly, wanted recvonly: recvonly. The valueless sendonly is dropped.
  EXPECT_EQ(text, lines({"m=audio 3000 RTP/AVP 101", "a=fmtp:101 0-15", "a=recvonly",
                         "a=rtpmap:101 telephone-event/8000/1", "a=sendonly:kept"}));
  EXPECT_TRUE(answer->attributes.empty());
}

TEST(Answer, DirectionTable) {
  using D = Direction;
  const D all[] = {D::SendRecv, D::SendOnly, D::RecvOnly, D::Inactive};
  const D table[4][4] = {{D::SendRecv, D::SendOnly, D::RecvOnly, D::Inactive},
                         {D::RecvOnly, D::Inactive, D::RecvOnly, D::Inactive},
                         {D::SendOnly, D::SendOnly, D::Inactive, D::Inactive},
                         {D::Inactive, D::Inactive, D::Inactive, D::Inactive}};
  for (int o = 0; o < 4; ++o)
    for (int w = 0; w < 4; ++w) EXPECT_EQ(answer_direction(all[o], all[w]), table[o][w]) << o << " " << w;
}

TEST(Answer, Errors) {
  auto offer = read_offer(kOffer);
  auto count = SessionDescription::answer(offer, bob(), std::nullopt, {std::nullopt});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), SdpError::stream_count(2, 1));
  EXPECT_EQ(to_string(count.error()), "the offer has 2 streams and the answer 1");

  auto none = SessionDescription::answer(offer, bob(), std::nullopt,
                                         {MediaDescription::answer_with_formats(offer.media[0], 1, {"9"}), std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SdpError::in_stream(SdpErrorKind::NoCommonFormat, 0));
  EXPECT_EQ(to_string(none.error()), "stream 0 was accepted with no offered format");

  auto foreign = SessionDescription::answer(offer, bob(), std::nullopt,
                                            {std::nullopt, StreamAnswer{{"31"}, {}, std::nullopt, 1, Direction::SendRecv}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), SdpError::in_stream(SdpErrorKind::NoCommonFormat, 1));
}

TEST(Answer, PayloadTypes) {
  EXPECT_EQ(payload_types({"0", "x", "+8", "256", "101", "-1"}), (std::vector<uint8_t>{0, 8, 101}));
}

}  // namespace
}  // namespace tovrek::core::sdp
