#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lines.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::core::sdp {
namespace {

using testing::lines;
using K = SdpErrorKind;

const std::string kHead = lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0 0"});

SdpError sdp_error_of(std::string_view body, const SdpLimits& limits = {}) {
  auto r = SessionDescription::parse(body, limits);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? SdpError{} : r.error();
}

SessionDescription read(std::string_view body) {
  auto r = SdpLimits::default_parse(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error())) << "\n" << body;
  return r ? *r : SessionDescription{};
}

// Every error the reader raises, from a minimal body, with its exact text.
TEST(SdpReader, EveryReaderErrorHasItsText) {
  struct Case {
    std::string body;
    const char* text;
  } cases[] = {
      {"v=0\r\n\xff\r\n", "not UTF-8"},
      {" \r\n\t\r\n", "empty session description"},
      {"", "empty session description"},
      {"\xc2\xa0", "empty session description"},  // U+00A0 is white space to a trim
      {"v=0\r\nhello\r\n", "line 2 is not type=value"},
      {"v=0\r\n=0\r\n", "line 2 is not type=value"},
      {"V=0\r\n", "unknown type letter 'V' on line 1"},
      {"v=0\r\nx=1\r\n", "unknown type letter 'x' on line 2"},
      {"v=0\r\ns=-\r\no=- 1 1 IN IP4 192.0.2.1\r\n", "o= out of order on line 3"},
      {"v=1\r\n", "only SDP version 0 exists"},
      {"v=0\r\ns=-\r\nt=0 0\r\n", "no o= line"},
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\nt=0 0\r\n", "no s= line"},
      {"o=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n", "no v= line"},
      {"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n", "no t= line"},
      {"v=0\r\no=- 1 x IN IP4 192.0.2.1\r\n", "malformed number on line 2"},
      {"v=0\r\no=- 1 1 IN IP4\r\n", "line 2 is missing sub-fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(sdp_error_of(c.body)), c.text) << c.body;
}

TEST(SdpReader, LimitErrorsHaveTheirTexts) {
  SdpLimits tiny{.body_bytes = 10};
  EXPECT_EQ(to_string(sdp_error_of(kHead, tiny)), "body exceeds 10 bytes");
  SdpLimits short_lines{.line_bytes = 5};
  EXPECT_EQ(to_string(sdp_error_of(kHead, short_lines)), "line 2 exceeds 5 bytes");
  SdpLimits one_stream{.max_media = 1};
  EXPECT_EQ(to_string(sdp_error_of(kHead + lines({"m=audio 1 RTP/AVP 0", "m=audio 2 RTP/AVP 0"}), one_stream)),
            "more than 1 media descriptions");
  SdpLimits one_attribute{.max_attributes = 1};
  EXPECT_EQ(to_string(sdp_error_of(kHead + lines({"a=x", "a=y"}), one_attribute)), "more than 1 attributes");
  SdpLimits one_per_section{.max_section_attributes = 1};
  EXPECT_EQ(to_string(sdp_error_of(kHead + lines({"a=x", "a=y"}), one_per_section)),
            "more than 1 attributes in one section");
  SdpLimits one_format{.max_formats = 1};
  EXPECT_EQ(to_string(sdp_error_of(kHead + lines({"m=audio 1 RTP/AVP 0 8"}), one_format)),
            "more than 1 formats on one m= line");
}

TEST(SdpReader, DefaultLimits) {
  SdpLimits d;
  EXPECT_EQ(d.body_bytes, 16384u);
  EXPECT_EQ(d.line_bytes, 2048u);
  EXPECT_EQ(d.max_media, 16u);
  EXPECT_EQ(d.max_attributes, 256u);
  EXPECT_EQ(d.max_section_attributes, 64u);
  EXPECT_EQ(d.max_formats, 64u);
}

// A body padded with one attribute line to exactly n bytes.
std::string body_of_size(size_t n) {
  std::string body = kHead + "a=";
  body += std::string(n - body.size() - 2, 'x');
  body += "\r\n";
  return body;
}

TEST(SdpReader, BodyLimitIsExact) {
  SdpLimits limits{.line_bytes = 20000};
  EXPECT_TRUE(SessionDescription::parse(body_of_size(16384), limits));
  auto e = sdp_error_of(body_of_size(16385), limits);
  EXPECT_EQ(e, SdpError::over_limit(K::BodyTooLarge, 16384));
  // The size is checked before the bytes are.
  std::string bad = body_of_size(16385);
  bad[bad.size() - 3] = '\xff';
  EXPECT_EQ(sdp_error_of(bad, limits).kind, K::BodyTooLarge);
}

TEST(SdpReader, LineLimitIsExact) {
  std::string ok = kHead + "a=" + std::string(2046, 'x') + "\r\n";  // 2048 bytes before CRLF
  EXPECT_TRUE(SdpLimits::default_parse(ok));
  std::string long_line = kHead + "a=" + std::string(2047, 'x') + "\r\n";
  EXPECT_EQ(sdp_error_of(long_line), SdpError::over_limit(K::LineTooLong, 2048, 5));
  EXPECT_EQ(to_string(sdp_error_of(long_line)), "line 5 exceeds 2048 bytes");
}

TEST(SdpReader, StreamLimitIsExact) {
  std::string body = kHead;
  for (int i = 0; i < 16; ++i) body += "m=audio 9 RTP/AVP 0\r\n";
  EXPECT_EQ(read(body).media.size(), 16u);
  body += "m=audio 9 RTP/AVP 0\r\n";
  EXPECT_EQ(sdp_error_of(body), SdpError::over_limit(K::TooManyStreams, 16));
}

TEST(SdpReader, SectionAttributeLimitIsExactAndCountsTheSessionPart) {
  std::string session = kHead;
  for (int i = 0; i < 64; ++i) session += "a=x\r\n";
  EXPECT_EQ(read(session).attributes.size(), 64u);
  EXPECT_EQ(sdp_error_of(session + "a=x\r\n"), SdpError::over_limit(K::TooManyAttributesInSection, 64));

  std::string media = kHead + "m=audio 9 RTP/AVP 0\r\n";
  for (int i = 0; i < 64; ++i) media += "a=x\r\n";
  EXPECT_TRUE(SdpLimits::default_parse(media));
  EXPECT_EQ(sdp_error_of(media + "a=x\r\n"), SdpError::over_limit(K::TooManyAttributesInSection, 64));
}

TEST(SdpReader, BodyAttributeLimitIsExactAcrossSections) {
  std::string body = kHead;
  for (int s = 0; s < 4; ++s) {
    body += "m=audio 9 RTP/AVP 0\r\n";
    for (int i = 0; i < 64; ++i) body += "a=x\r\n";
  }
  EXPECT_TRUE(SdpLimits::default_parse(body));  // 256
  std::string more = body + "m=audio 9 RTP/AVP 0\r\na=x\r\n";
  EXPECT_EQ(sdp_error_of(more), SdpError::over_limit(K::TooManyAttributes, 256));
}

TEST(SdpReader, FormatLimitIsExact) {
  std::string formats;
  for (int i = 0; i < 64; ++i) formats += fmt::format(" {}", i);
  EXPECT_EQ(read(kHead + "m=audio 9 RTP/AVP" + formats + "\r\n").media[0].formats.size(), 64u);
  EXPECT_EQ(sdp_error_of(kHead + "m=audio 9 RTP/AVP" + formats + " 64\r\n"), SdpError::over_limit(K::TooManyFormats, 64));
}

TEST(SdpReader, LineOrder) {
  EXPECT_EQ(sdp_error_of(lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "v=0"})), SdpError::letter_at(K::OutOfOrder, 'v', 3));
  EXPECT_EQ(sdp_error_of(kHead + lines({"m=audio 9 RTP/AVP 0", "u=http://x"})), SdpError::letter_at(K::OutOfOrder, 'u', 6));
  EXPECT_EQ(sdp_error_of(kHead + lines({"m=audio 9 RTP/AVP 0", "i=x", "z=0 0"})),
            SdpError::letter_at(K::OutOfOrder, 'z', 7));
  EXPECT_EQ(sdp_error_of(kHead + lines({"m=audio 9 RTP/AVP 0", "a=x", "c=IN IP4 192.0.2.1"})),
            SdpError::letter_at(K::OutOfOrder, 'c', 7));
  EXPECT_EQ(sdp_error_of(kHead + lines({"m=audio 9 RTP/AVP 0", "x=1"})), SdpError::letter_at(K::UnknownType, 'x', 6));
  EXPECT_EQ(sdp_error_of(lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "r=1 2"})),
            SdpError::letter_at(K::OutOfOrder, 'r', 4));
  // t= and r= alternate; each r= joins the t= before it.
  auto s = read(lines({"v=0", "o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=1 2", "r=a", "t=3 4", "r=b", "r=c"}));
  ASSERT_EQ(s.times.size(), 2u);
  EXPECT_EQ(s.times[0].repeats, std::vector<std::string>{"a"});
  EXPECT_EQ(s.times[1].repeats, (std::vector<std::string>{"b", "c"}));
  // Each m= starts the ranks again.
  EXPECT_TRUE(SdpLimits::default_parse(kHead + lines({"m=audio 9 RTP/AVP 0", "a=x", "m=video 9 RTP/AVP 31", "i=t"})));
}

TEST(SdpReader, MissingLinesAreReportedAfterTheWholeBody) {
  EXPECT_EQ(sdp_error_of(lines({"o=- 1 1 IN IP4 192.0.2.1", "s=-", "t=0 0", "a=x"})), SdpError::missing_line("v="));
  // An earlier line error wins.
  EXPECT_EQ(sdp_error_of(lines({"s=-", "t=0", ""})).kind, K::Incomplete);
}

TEST(SdpReader, MediaLines) {
  auto s = read(kHead + lines({"m=audio 49170/2 RTP/AVP 0"}));
  EXPECT_EQ(s.media[0].port, 49170);
  EXPECT_EQ(s.media[0].port_count, uint16_t{2});
  EXPECT_EQ(sdp_error_of(kHead + "m=audio 70000 RTP/AVP 0\r\n"), SdpError::at_line(K::BadNumber, 5));
  EXPECT_EQ(sdp_error_of(kHead + "m=audio /2 RTP/AVP 0\r\n"), SdpError::at_line(K::BadNumber, 5));
  EXPECT_EQ(sdp_error_of(kHead + "m=audio 9/ RTP/AVP 0\r\n"), SdpError::at_line(K::BadNumber, 5));
  EXPECT_TRUE(read(kHead + "m=audio 9 RTP/AVP\r\n").media[0].formats.empty());
  EXPECT_EQ(sdp_error_of(kHead + "m=audio 9\r\n"), SdpError::at_line(K::Incomplete, 5));
  EXPECT_EQ(read(kHead + "m=audio +9 RTP/AVP 0\r\n").media[0].port, 9);
  EXPECT_EQ(sdp_error_of(kHead + "m=audio + RTP/AVP 0\r\n").kind, K::BadNumber);
  EXPECT_EQ(sdp_error_of(kHead + "m=audio -1 RTP/AVP 0\r\n").kind, K::BadNumber);
}

TEST(SdpReader, FieldLines) {
  EXPECT_EQ(sdp_error_of(lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0"})), SdpError::at_line(K::Incomplete, 4));
  EXPECT_EQ(sdp_error_of(lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "c=IN IP4"})),
            SdpError::at_line(K::Incomplete, 4));
  EXPECT_EQ(sdp_error_of(lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0 x"})), SdpError::at_line(K::BadNumber, 4));
  EXPECT_EQ(sdp_error_of(kHead + lines({"m=audio 9 RTP/AVP 0", "c=IN"})), SdpError::at_line(K::Incomplete, 6));
  auto s = read(lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1 extra", "s=-", "c=IN IP4 224.2.1.1/127 extra", "t=0 0 9"}));
  EXPECT_EQ(s.connection->address, "224.2.1.1/127");
  EXPECT_EQ(s.origin.address, "192.0.2.1");
  // Fields split at runs of white space.
  auto t = read(lines({"v=0", "o=-  1\t2 IN IP4 192.0.2.1", "s=-", "t=0 0"}));
  EXPECT_EQ(t.origin.session_version, 2u);
}

TEST(SdpReader, Attributes) {
  auto s = read(kHead + lines({"a=", "a=x:", "a=a:b:c", "a=rtcp-mux", "a=rtpmap:0 PCMU/8000"}));
  ASSERT_EQ(s.attributes.size(), 5u);
  EXPECT_EQ(s.attributes[0], (Attribute{"", std::nullopt}));
  EXPECT_EQ(s.attributes[1], (Attribute{"x", ""}));
  EXPECT_EQ(s.attributes[2], (Attribute{"a", "b:c"}));
  EXPECT_EQ(s.attributes[3], (Attribute{"rtcp-mux", std::nullopt}));
  EXPECT_EQ(s.attributes[4], (Attribute{"rtpmap", "0 PCMU/8000"}));
}

TEST(SdpReader, LinesCountEveryPiece) {
  // A line holding only a carriage return is skipped but counted; LF alone ends lines too.
  EXPECT_EQ(sdp_error_of("v=0\n\r\nbad\n"), SdpError::at_line(K::BadLine, 3));
  EXPECT_TRUE(SdpLimits::default_parse(lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0 0"}, "\n")));
  // No final line feed.
  EXPECT_TRUE(SdpLimits::default_parse("v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0"));
  // A later o= replaces the earlier one; values keep their white space.
  auto s = read(lines({"v=0", "o=a 1 1 IN IP4 192.0.2.1", "o=b 2 2 IN IP4 192.0.2.2", "s= spaced ", "t=0 0"}));
  EXPECT_EQ(s.origin.username, "b");
  EXPECT_EQ(s.session_name, " spaced ");
}

}  // namespace
}  // namespace tovrek::core::sdp

namespace tovrek::core::sdp {
namespace {

TEST(SdpReader, ReadsBytes) {
  std::string body = testing::lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "t=0 0"});
  auto s = SdpLimits::default_parse(as_bytes(body));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->origin.session_version, 2u);
  EXPECT_EQ(SessionDescription::parse(as_bytes(body), SdpLimits{}), s);
}

}  // namespace
}  // namespace tovrek::core::sdp
