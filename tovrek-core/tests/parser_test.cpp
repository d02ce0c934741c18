#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "printers.hpp"

namespace tovrek::core {
namespace {

struct Parsed {
  std::string bytes;
  std::vector<HeaderSpan> index;
  Result<RawMessageView, ParseError> result = make_unexpected(ParseError::empty());
};

// The storage outlives the view it returns.
std::unique_ptr<Parsed> parse(std::string bytes, bool strict = true, MessageLimits limits = MessageLimits::defaults()) {
  auto p = std::make_unique<Parsed>();
  p->bytes = std::move(bytes);
  p->result = RawMessage::parse(as_bytes(p->bytes), p->index, strict, limits);
  return p;
}

ParseError error_of(std::string bytes, bool strict = true, MessageLimits limits = MessageLimits::defaults()) {
  auto p = parse(std::move(bytes), strict, limits);
  EXPECT_FALSE(p->result.has_value()) << "parsed";
  return p->result ? ParseError::empty() : p->result.error();
}

const std::string kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

TEST(Parser, ReadsARequest) {
  auto p = parse(kInvite);
  ASSERT_TRUE(p->result) << to_string(p->result.error());
  const RawMessageView& m = *p->result;
  ASSERT_TRUE(m.kind().is_request());
  EXPECT_EQ(m.method_text(), "INVITE");
  EXPECT_EQ(m.request_uri_text(), "sip:bob@biloxi.example.com");
  ASSERT_EQ(m.header_count(), 8u);
  EXPECT_EQ(m.header_name(0), "Via");
  EXPECT_EQ(m.header_value(0), "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74bf9");
  EXPECT_EQ(m.header_name(6), "Content-Type");
  EXPECT_EQ(m.header_value(7), "4");
  EXPECT_EQ(m.body_text(), "v=0\n");
  EXPECT_EQ(debug_string(m), "RawMessage { kind: Request(Invite), headers: 8, body: 4 }");
}

TEST(Parser, ReadsAResponse) {
  auto p = parse("SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\n\r\n");
  ASSERT_TRUE(p->result);
  EXPECT_EQ(p->result->status(), StatusCode(180));
  EXPECT_EQ(p->result->reason_text(), "Ringing");
  EXPECT_EQ(debug_string(*p->result), "RawMessage { kind: Response(StatusCode(180)), headers: 1, body: 0 }");
  auto bare = parse("SIP/2.0 200\r\n\r\n");
  ASSERT_TRUE(bare->result);
  EXPECT_EQ(bare->result->status(), StatusCode(200));
  EXPECT_EQ(bare->result->reason_text(), "");
  auto spaced = parse("SIP/2.0 404 Not  Found  \r\n\r\n");
  ASSERT_TRUE(spaced->result);
  EXPECT_EQ(spaced->result->reason_text(), "Not  Found  ");
}

TEST(Parser, EveryErrorHasItsText) {
  struct Case {
    ParseError error;
    const char* text;
  };
  for (const Case& c : {
           Case{ParseError::empty(), "empty message"},
           {ParseError::bad_start_line(0), "malformed start line at 0"},
           {ParseError::bad_header_line(17), "malformed header line at 17"},
           {ParseError::unterminated_headers(), "headers are not terminated by an empty line"},
           {ParseError::body_truncated(10, 4), "Content-Length says 10, 4 available"},
           {ParseError::conflicting_content_length(5, 6), "Content-Length given as both 5 and 6"},
           {ParseError::header_value_too_long(20, 16384), "header value at 20 exceeds 16384 bytes"},
           {ParseError::too_many_headers(128), "more than 128 headers"},
           {ParseError::message_too_large(65535), "message exceeds 65535 bytes"},
           {ParseError::missing_content_length(), "no Content-Length on a stream transport"},
       })
    EXPECT_EQ(to_string(c.error), c.text);
}

TEST(Parser, MinimalInputForEachError) {
  EXPECT_EQ(to_string(error_of("")), "empty message");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0")), "malformed start line at 0");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\nA b\r\n\r\n")), "malformed header line at 23");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\n")), "headers are not terminated by an empty line");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\nl: 10\r\n\r\nabcd")), "Content-Length says 10, 4 available");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\nl: 5\r\nContent-Length: 6\r\n\r\n")),
            "Content-Length given as both 5 and 6");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\nA: bb\r\n\r\n", true, {100, 1, 128})),
            "header value at 23 exceeds 1 bytes");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\nA: b\r\n\r\n", true, {100, 100, 0})), "more than 0 headers");
  EXPECT_EQ(to_string(error_of("OPTIONS sip:a SIP/2.0\r\n\r\n", true, {10, 100, 1})), "message exceeds 10 bytes");
}

std::string padded_to(size_t size) {
  std::string head = "OPTIONS sip:a SIP/2.0\r\nX: ";
  std::string tail = "\r\n\r\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(Parser, MessageLimitIsExact) {
  std::string at = padded_to(65535);
  ASSERT_EQ(at.size(), 65535u);
  auto ok = parse(at, true, {65535, 65535, 128});
  EXPECT_TRUE(ok->result);
  EXPECT_EQ(error_of(padded_to(65536), true, {65535, 65535, 128}), ParseError::message_too_large(65535));
  // The default value limit refuses this first; the message limit is checked before anything else.
  EXPECT_EQ(error_of(padded_to(65536)), ParseError::message_too_large(65535));
}

TEST(Parser, ValueLimitIsExact) {
  std::string head = "OPTIONS sip:a SIP/2.0\r\nSubject: ";
  auto ok = parse(head + std::string(16384, 'v') + "\r\n\r\n");
  ASSERT_TRUE(ok->result);
  EXPECT_EQ(ok->result->header_value(0).size(), 16384u);
  EXPECT_EQ(error_of(head + std::string(16385, 'v') + "\r\n\r\n"), ParseError::header_value_too_long(23, 16384));
  // Folded lines count, their line ends included; surrounding blanks do not.
  EXPECT_TRUE(parse(head + "  " + std::string(16377, 'v') + "\r\n \r\n\t" + "v  \r\n\r\n")->result);
  EXPECT_EQ(error_of(head + std::string(16377, 'v') + "\r\n \r\n\tvv\r\n\r\n"),
            ParseError::header_value_too_long(23, 16384));
}

TEST(Parser, FieldLimitIsExact) {
  auto fields = [](int n) {
    std::string s = "OPTIONS sip:a SIP/2.0\r\n";
    for (int i = 0; i < n; ++i) s += "X: " + std::to_string(i) + "\r\n";
    return s + "\r\n";
  };
  auto ok = parse(fields(128));
  ASSERT_TRUE(ok->result);
  EXPECT_EQ(ok->result->header_count(), 128u);
  EXPECT_EQ(error_of(fields(129)), ParseError::too_many_headers(128));
}

TEST(Parser, HeaderSectionShapes) {
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\n"), ParseError::unterminated_headers());
  auto empty = parse("OPTIONS sip:a SIP/2.0\r\n\r\n");
  ASSERT_TRUE(empty->result);
  EXPECT_EQ(empty->result->header_count(), 0u);
  EXPECT_EQ(empty->result->body().size(), 0u);
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\nA: b\r\n"), ParseError::unterminated_headers());
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\nA: b"), ParseError::unterminated_headers());
}

TEST(Parser, StrictModeAsksCrlfOnEveryLine) {
  const std::string lf_header = "OPTIONS sip:a SIP/2.0\r\nA: b\n\r\n";
  EXPECT_EQ(error_of(lf_header), ParseError::unterminated_headers());
  EXPECT_TRUE(parse(lf_header, false)->result);
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\nA: b\r\n\n"), ParseError::unterminated_headers());
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\nA: b\r\n\r\n"), ParseError::bad_start_line(0));
  auto lenient = parse("OPTIONS sip:a SIP/2.0\nA: b\n  c\n\nbody", false);
  ASSERT_TRUE(lenient->result);
  EXPECT_EQ(lenient->result->header_value(0), "b\n  c");
  EXPECT_EQ(lenient->result->body_text(), "body");
  EXPECT_EQ(error_of("\n\n", false), ParseError::bad_start_line(0));
  EXPECT_EQ(error_of("\r\n\r\n"), ParseError::bad_start_line(0));
}

TEST(Parser, BadStatusLines) {
  for (const char* line : {"SIP/2.0 099 Low", "SIP/2.0 700 High", "SIP/2.0 20 OK", "sip/2.0 200 OK",
                           "SIP/2.0  200 OK", "SIP/2.0 200OK", "SIP/2.0 2x0 OK", "SIP/2.1 200 OK", "SIP/2.0 200\rOK"}) {
    EXPECT_EQ(error_of(std::string(line) + "\r\n\r\n"), ParseError::bad_start_line(0)) << line;
  }
}

TEST(Parser, BadRequestLines) {
  for (const char* line : {"INVITE  sip:a SIP/2.0", "INVITE <sip:a> SIP/2.0", "INVITE sip:a SIP/2.1", "INVITE sip:a",
                           "INVITE", "INVITE SIP/2.0", " sip:a SIP/2.0", "INVITE sip:a  SIP/2.0",
                           "INVITE sip:a SIP/2.0 ", "INV:ITE sip:a SIP/2.0", "INVITE sip:\ta SIP/2.0"}) {
    EXPECT_EQ(error_of(std::string(line) + "\r\n\r\n"), ParseError::bad_start_line(0)) << line;
  }
  auto lower = parse("invite sip:a SIP/2.0\r\n\r\n");
  ASSERT_TRUE(lower->result);
  EXPECT_EQ(lower->result->method_text(), "invite");
  EXPECT_EQ(debug_string(*lower->result), "RawMessage { kind: Request(Extension(\"invite\")), headers: 0, body: 0 }");
}

TEST(Parser, BadHeaderLinesAtTheirOffset) {
  const std::string start = "OPTIONS sip:a SIP/2.0\r\nA: ok\r\n";  // the second field starts at 30
  for (const char* line : {"B: x\ry", "no colon", ": value", "B x: y"}) {
    EXPECT_EQ(error_of(start + line + "\r\n\r\n"), ParseError::bad_header_line(30)) << line;
  }
  EXPECT_EQ(error_of("OPTIONS sip:a SIP/2.0\r\n A: b\r\n\r\n"), ParseError::bad_header_line(23));
  EXPECT_EQ(error_of(start + "B\x01: x\r\n\r\n"), ParseError::bad_header_line(30));
  EXPECT_EQ(error_of(start + "B: x\r\n y\rz\r\n\r\n"), ParseError::bad_header_line(30));
  // Whitespace before the colon is not part of the name.
  auto spaced = parse(start + "Subject \t: hi\r\n\r\n");
  ASSERT_TRUE(spaced->result);
  EXPECT_EQ(spaced->result->header_name(1), "Subject");
}

TEST(Parser, EmptyAndRepeatedFieldsAreIndexed) {
  auto p = parse("OPTIONS sip:a SIP/2.0\r\nSubject:\r\nSubject: one\r\nSubject:  two \r\n\r\n");
  ASSERT_TRUE(p->result);
  ASSERT_EQ(p->result->header_count(), 3u);
  EXPECT_EQ(p->result->header_value(0), "");
  EXPECT_EQ(p->result->header_value(1), "one");
  EXPECT_EQ(p->result->header_value(2), "two");
}

TEST(Parser, FoldedFieldIsOneEntry) {
  const std::string m = "OPTIONS sip:a SIP/2.0\r\nSubject:  first\r\n  second\r\n\tthird  \r\nTo: b\r\n\r\n";
  auto p = parse(m);
  ASSERT_TRUE(p->result);
  ASSERT_EQ(p->result->header_count(), 2u);
  EXPECT_EQ(p->result->header_value(0), "first\r\n  second\r\n\tthird");
  const HeaderSpan& h = p->result->headers()[0];
  EXPECT_EQ(h.name_start, 23u);
  EXPECT_EQ(h.name_end, 30u);
  EXPECT_EQ(m.substr(h.value_start, 5), "first");
  EXPECT_EQ(p->result->header_name(1), "To");
}

TEST(Parser, ContentLengthRules) {
  const std::string start = "OPTIONS sip:a SIP/2.0\r\n";
  auto same = parse(start + "Content-Length: 3\r\nl: 3\r\n\r\nabc");
  ASSERT_TRUE(same->result);
  EXPECT_EQ(same->result->body_text(), "abc");
  EXPECT_EQ(error_of(start + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n"),
            ParseError::conflicting_content_length(5, 6));
  for (const char* v : {"4294967296", "-1", "", "1 2", "0x10", "+3"})
    EXPECT_EQ(error_of(start + "Content-Length: " + v + "\r\n\r\n"), ParseError::bad_header_line(23)) << v;
  auto max = parse(start + "Content-Length: 4294967295\r\n\r\nab");
  ASSERT_FALSE(max->result);
  EXPECT_EQ(max->result.error(), ParseError::body_truncated(4294967295u, 2));
  auto zeros = parse(start + "CONTENT-LENGTH: 0003\r\n\r\nabc");
  ASSERT_TRUE(zeros->result);
  EXPECT_EQ(zeros->result->body_text(), "abc");
}

TEST(Parser, BodyFollowsContentLength) {
  const std::string start = "MESSAGE sip:a SIP/2.0\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(error_of(start + "abcd"), ParseError::body_truncated(10, 4));
  auto p = parse(start + "0123456789abcd");
  ASSERT_TRUE(p->result);
  EXPECT_EQ(p->result->body_text(), "0123456789");
  RawMessage kept = RawMessage::to_shared(*p->result);
  EXPECT_EQ(as_text(kept.bytes()), start + "0123456789");
  EXPECT_EQ(kept.body_text(), "0123456789");
  EXPECT_EQ(kept.header_value(0), "10");
  // Without Content-Length the body runs to the end.
  auto rest = parse("MESSAGE sip:a SIP/2.0\r\n\r\nall of it");
  ASSERT_TRUE(rest->result);
  EXPECT_EQ(rest->result->body_text(), "all of it");
}

TEST(Parser, NeverReadsPastItsSpan) {
  // The bytes after the span would end the headers and supply the body.
  std::string buffer = "MESSAGE sip:a SIP/2.0\r\nA: b\r\n\r\n" "MESSAGE sip:a SIP/2.0\r\nl: 4\r\n\r\nabcd";
  std::vector<HeaderSpan> index;
  ByteSpan all = as_bytes(buffer);
  EXPECT_EQ(RawMessage::parse(all.first(29), index, true, MessageLimits::defaults()).error(),
            ParseError::unterminated_headers());
  EXPECT_EQ(RawMessage::parse(all.subspan(31, buffer.size() - 33), index, true, MessageLimits::defaults()).error(),
            ParseError::body_truncated(4, 2));
  auto first = RawMessage::parse(all.first(31), index, true, MessageLimits::defaults());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body().size(), 0u);
}

TEST(Parser, IndexIsClearedFirst) {
  std::vector<HeaderSpan> index(5);
  std::string m = "OPTIONS sip:a SIP/2.0\r\nA: b\r\n\r\n";
  auto r = RawMessage::parse(as_bytes(m), index, true, MessageLimits::defaults());
  ASSERT_TRUE(r);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(r->header_count(), 1u);
}

TEST(RawMessage, SharedCopiesOutliveTheBuffer) {
  RawMessage kept = [] {
    auto p = parse(kInvite);
    return RawMessage::to_shared(*p->result);
  }();
  RawMessage copy = kept;
  EXPECT_EQ(copy.bytes().data(), kept.bytes().data());
  EXPECT_EQ(copy.request_uri_text(), "sip:bob@biloxi.example.com");
  EXPECT_EQ(copy.header_value(4), "3848276298220188511@atlanta.example.com");
  EXPECT_EQ(debug_string(copy), "RawMessage { kind: Request(Invite), headers: 8, body: 4 }");
}

TEST(RawMessage, FromBytesReReadsStrictly) {
  std::string written = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto ok = RawMessage::from_bytes(Bytes(written.begin(), written.end()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(as_text(ok->bytes()), written);
  EXPECT_EQ(ok->status(), StatusCode(200));

  std::string bare_lf = "SIP/2.0 200 OK\nContent-Length: 0\n\n";
  auto bad = RawMessage::from_bytes(Bytes(bare_lf.begin(), bare_lf.end()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "the built message does not parse: malformed start line at 0");

  // A written value may be as long as the whole message allows.
  std::string long_value = "SIP/2.0 200 OK\r\nSubject: " + std::string(20000, 's') + "\r\n\r\n";
  EXPECT_TRUE(RawMessage::from_bytes(Bytes(long_value.begin(), long_value.end())));
}

TEST(BuildError, Texts) {
  EXPECT_EQ(to_string(BuildError::missing_field("To")), "To is required");
  EXPECT_EQ(to_string(BuildError::illegal_value("a tag is a token")), "illegal value: a tag is a token");
  EXPECT_EQ(to_string(BuildError::owned_field("Via")), "Via is written here and is not taken by name");
  EXPECT_EQ(to_string(BuildError::not_well_formed(ParseError::unterminated_headers())),
            "the built message does not parse: headers are not terminated by an empty line");
}

TEST(ReplyHead, KeepsOnlyWhatAnErrorResponseNeeds) {
  std::string head =
      "INVITE sip:bob@b SIP/2.0\r\n"
      "Via: SIP/2.0/TCP a;branch=z9hG4bK1\r\n"
      "X-Junk\r\n"
      "From: <sip:a@a>;tag=1\r\n"
      "Subject: " + std::string(40, 'x') + "\r\n"
      "v: SIP/2.0/TCP p\r\n"
      " ;branch=z9hG4bK2\n"
      "To: <sip:bob@b>\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Length: nonsense\r\n"
      "\r\n";
  std::vector<HeaderSpan> index;
  auto r = RawMessage::parse_for_reply(as_bytes(head), index, 16);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header_count(), 6u);
  EXPECT_EQ(r->header_name(0), "Via");
  EXPECT_EQ(r->header_name(2), "v");
  EXPECT_EQ(r->header_value(2), "SIP/2.0/TCP p\r\n ;branch=z9hG4bK2");
  EXPECT_EQ(r->header_name(5), "CSeq");
  EXPECT_EQ(r->method_text(), "INVITE");
  EXPECT_EQ(r->body().start, head.size());
  EXPECT_EQ(r->body().size(), 0u);
  EXPECT_FALSE(RawMessage::parse_for_reply(as_bytes(head), index, 5));
}

TEST(ReplyHead, RefusesWhatCannotBeAnswered) {
  std::vector<HeaderSpan> index;
  auto none = [&](std::string s) { return !RawMessage::parse_for_reply(as_bytes(s), index, 16); };
  EXPECT_TRUE(none("SIP/2.0 200 OK\r\nVia: x\r\n\r\n"));
  EXPECT_TRUE(none("INVITE sip:a SIP/2.0"));
  EXPECT_TRUE(none("INVITE sip:a\rx SIP/2.0\r\n\r\n"));
  EXPECT_TRUE(none("INVITE  sip:a SIP/2.0\r\n\r\n"));
  EXPECT_TRUE(none("INVITE sip:a SIP/2.0\r\nVia: a\rb\r\n\r\n"));
  // A stray CR costs only a field other than Via; running out ends the reading.
  std::string s = "INVITE sip:a SIP/2.0\nTo: a\rb\r\nCall-ID: x\r\nCSeq: 1 INV";
  auto r = RawMessage::parse_for_reply(as_bytes(s), index, 16);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->header_count(), 1u);
  EXPECT_EQ(r->header_value(0), "x");
}

}  // namespace
}  // namespace tovrek::core
