// The published examples: RFC 8866 section 5, RFC 3264 section 10 and RFC 4317
// read and write back field-identical, and answers built to their offers agree
// with the published answers' m=, rtpmap and direction lines.
#include <gtest/gtest.h>

#include "lines.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;

const std::string kRfc8866 = lines({
    "v=0",
    "o=jdoe 3724394400 3724394405 IN IP4 198.51.100.1",
    "s=Call to John Smith",
    "i=SDP Offer #1",
    "u=http://www.jdoe.example.com/home.html",
    "e=Jane Doe <jane@jdoe.example.com>",
    "p=+1 617 555-6011",
    "c=IN IP4 198.51.100.1",
    "t=0 0",
    "m=audio 49170 RTP/AVP 0",
    "m=audio 49180 RTP/AVP 0",
    "m=video 51372 RTP/AVP 99",
    "c=IN IP6 2001:db8::2",
    "a=rtpmap:99 h263-1998/90000",
});

// RFC 3264 section 10.1.
const std::string kRfc3264Offer = lines({
    "v=0",
    "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com",
    "s=",
    "c=IN IP4 host.anywhere.com",
    "t=0 0",
    "m=audio 49170 RTP/AVP 0",
    "a=rtpmap:0 PCMU/8000",
    "m=video 51372 RTP/AVP 31",
    "a=rtpmap:31 H261/90000",
    "m=video 53000 RTP/AVP 32",
    "a=rtpmap:32 MPV/90000",
});
const std::string kRfc3264Answer = lines({
    "v=0",
    "o=bob 2890844730 2890844730 IN IP4 host.example.com",
    "s=",
    "c=IN IP4 host.example.com",
    "t=0 0",
    "m=audio 49920 RTP/AVP 0",
    "a=rtpmap:0 PCMU/8000",
    "m=video 0 RTP/AVP 31",
    "m=video 53000 RTP/AVP 32",
    "a=rtpmap:32 MPV/90000",
});
const std::string kRfc3264Reoffer = lines({
    "v=0",
    "o=bob 2890844730 2890844731 IN IP4 host.example.com",
    "s=",
    "c=IN IP4 host.example.com",
    "t=0 0",
    "m=audio 65422 RTP/AVP 0",
    "a=rtpmap:0 PCMU/8000",
    "m=video 0 RTP/AVP 31",
    "m=video 53000 RTP/AVP 32",
    "a=rtpmap:32 MPV/90000",
    "m=audio 51434 RTP/AVP 110",
    "a=rtpmap:110 telephone-events/8000",
    "a=recvonly",
});
const std::string kRfc3264Reanswer = lines({
    "v=0",
    "o=alice 2890844526 2890844527 IN IP4 host.anywhere.com",
    "s=",
    "c=IN IP4 host.anywhere.com",
    "t=0 0",
    "m=audio 49170 RTP/AVP 0",
    "a=rtpmap:0 PCMU/8000",
    "m=video 0 RTP/AVP 31",
    "a=rtpmap:31 H261/90000",
    "m=video 53000 RTP/AVP 32",
    "a=rtpmap:32 MPV/90000",
    "m=audio 53122 RTP/AVP 110",
    "a=rtpmap:110 telephone-events/8000",
    "a=sendonly",
});
// RFC 3264 section 10.2, first exchange.
const std::string kRfc3264OneOfN = lines({
    "v=0",
    "o=alice 2890844526 2890844526 IN IP4 host.anywhere.com",
    "s=",
    "c=IN IP4 host.anywhere.com",
    "t=0 0",
    "m=audio 62986 RTP/AVP 0 4 18",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:4 G723/8000",
    "a=rtpmap:18 G729/8000",
    "a=inactive",
});
const std::string kRfc3264OneOfNAnswer = lines({
    "v=0",
    "o=bob 2890844730 2890844731 IN IP4 host.example.com",
    "s=",
    "c=IN IP4 host.example.com",
    "t=0 0",
    "m=audio 54344 RTP/AVP 0 4",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:4 G723/8000",
    "a=inactive",
});

// RFC 4317 sections 2.1 and 2.2 share this offer.
const std::string kRfc4317Offer = lines({
    "v=0",
    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com",
    "s=",
    "c=IN IP4 host.atlanta.example.com",
    "t=0 0",
    "m=audio 49170 RTP/AVP 0 8 97",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:97 iLBC/8000",
    "m=video 51372 RTP/AVP 31 32",
    "a=rtpmap:31 H261/90000",
    "a=rtpmap:32 MPV/90000",
});
const std::string kRfc4317Answer21 = lines({
    "v=0",
    "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com",
    "s=",
    "c=IN IP4 host.biloxi.example.com",
    "t=0 0",
    "m=audio 49174 RTP/AVP 0",
    "a=rtpmap:0 PCMU/8000",
    "m=video 49170 RTP/AVP 32",
    "a=rtpmap:32 MPV/90000",
});
const std::string kRfc4317Answer22 = lines({
    "v=0",
    "o=bob 2808844564 2808844564 IN IP4 host.biloxi.example.com",
    "s=",
    "c=IN IP4 host.biloxi.example.com",
    "t=0 0",
    "m=audio 49172 RTP/AVP 0 8",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "m=video 0 RTP/AVP 31",
    "a=rtpmap:31 H261/90000",
});

SessionDescription read_example(std::string_view body) {
  auto r = SdpLimits::default_parse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
  return r ? *r : SessionDescription{};
}

TEST(RfcExamples, ReadAndWriteBackFieldIdentical) {
  for (const std::string* body : {&kRfc8866, &kRfc3264Offer, &kRfc3264Answer, &kRfc3264Reoffer, &kRfc3264Reanswer,
                                  &kRfc3264OneOfN, &kRfc3264OneOfNAnswer, &kRfc4317Offer, &kRfc4317Answer21,
                                  &kRfc4317Answer22}) {
    SessionDescription s = read_example(*body);
    std::string written = s.to_string();
    EXPECT_EQ(written, *body);
    auto again = SdpLimits::default_parse(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, s);
  }
}

TEST(RfcExamples, Rfc8866Fields) {
  auto s = read_example(kRfc8866);
  EXPECT_EQ(s.origin, (Origin{"jdoe", 3724394400, 3724394405, "IN", "IP4", "198.51.100.1"}));
  EXPECT_EQ(s.session_name, "Call to John Smith");
  EXPECT_EQ(s.information, "SDP Offer #1");
  EXPECT_EQ(s.uri, "http://www.jdoe.example.com/home.html");
  EXPECT_EQ(s.emails, std::vector<std::string>{"Jane Doe <jane@jdoe.example.com>"});
  EXPECT_EQ(s.phones, std::vector<std::string>{"+1 617 555-6011"});
  ASSERT_EQ(s.media.size(), 3u);
  EXPECT_EQ(s.media[1].port, 49180);
  EXPECT_EQ(s.media[2].connection->ip_addr(), IpAddress::parse("2001:db8::2"));
  EXPECT_EQ(s.media[2].rtpmap(99), (Rtpmap{99, "h263-1998", 90000, std::nullopt}));
}

std::string m_line(const MediaDescription& m) {
  std::string text;
  m.fmt(text);
  return text.substr(0, text.find("\r\n"));
}

std::vector<std::string> rtpmaps(const MediaDescription& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attributes)
    if (a.name == "rtpmap") out.push_back(*a.value);
  return out;
}

// Our answer agrees with the published one: the m= lines, the rtpmap lines of
// accepted streams and every stream's direction.
void expect_agrees(const SessionDescription& ours, const SessionDescription& published) {
  ASSERT_EQ(ours.media.size(), published.media.size());
  for (size_t i = 0; i < ours.media.size(); ++i) {
    const auto& a = ours.media[i];
    const auto& b = published.media[i];
    EXPECT_EQ(m_line(a), m_line(b)) << "stream " << i;
    if (b.port != 0) {
      EXPECT_EQ(rtpmaps(a), rtpmaps(b)) << "stream " << i;
    }
    EXPECT_EQ(a.direction(ours), b.direction(published)) << "stream " << i;
  }
  EXPECT_EQ(ours.times, published.times);
}

Result<SessionDescription, SdpError> answer_like(const SessionDescription& offer, const SessionDescription& published,
                                                 Direction wanted = Direction::SendRecv) {
  std::vector<std::optional<StreamAnswer>> streams;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& p = published.media[i];
    if (p.port == 0) {
      streams.emplace_back();
      continue;
    }
    auto s = MediaDescription::answer_with_formats(offer.media[i], p.port, p.formats);
    s.direction = wanted;
    streams.emplace_back(std::move(s));
  }
  return SessionDescription::answer(offer, published.origin, published.connection, std::move(streams));
}

TEST(RfcExamples, AnswersAgreeWithThePublishedOnes) {
  struct Case {
    const std::string* offer;
    const std::string* answer;
  } cases[] = {{&kRfc3264Offer, &kRfc3264Answer},
               {&kRfc3264Reoffer, &kRfc3264Reanswer},
               {&kRfc3264OneOfN, &kRfc3264OneOfNAnswer},
               {&kRfc4317Offer, &kRfc4317Answer21},
               {&kRfc4317Offer, &kRfc4317Answer22}};
  for (const auto& c : cases) {
    auto offer = read_example(*c.offer);
    auto published = read_example(*c.answer);
    auto ours = answer_like(offer, published);
    ASSERT_TRUE(ours) << to_string(ours.error());
    SCOPED_TRACE(*c.answer);
    expect_agrees(*ours, published);
    // And what we wrote reads back.
    EXPECT_TRUE(SdpLimits::default_parse(ours->to_string()));
  }
}

}  // namespace
}  // namespace tovrek::core::sdp
