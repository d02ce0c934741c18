#include <gtest/gtest.h>

#include "message_fixture.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

std::string text(const RawMessage& m) { return std::string(as_text(m.bytes())); }

OutgoingRequest invite() {
  OutgoingRequest r;
  r.method = Method::Tag::Invite;
  r.request_uri = "sip:bob@biloxi.example";
  // Added out of order on purpose: the writer puts the owned names first.
  r.entries.push_back(HeaderEntry::owned(KnownName::Subject, "lunch"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::From, "Alice <sip:alice@atlanta.example>;tag=1928301774"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Via, "SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::To, "Bob <sip:bob@biloxi.example>"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, "<sip:alice@pc33.atlanta.example>"));
  r.entries.push_back({KnownName::CSeq, CSeqValue{314159, Method::Tag::Invite}});
  r.entries.push_back(HeaderEntry::borrowed(KnownName::CallId, "a84b4c76e66710@pc33.atlanta.example"));
  r.entries.push_back(HeaderEntry::owned(HeaderName::other("X-Custom"), "1"));
  r.entries.push_back(HeaderEntry::borrowed(KnownName::Route, "<sip:p1.example;lr>"));
  r.max_forwards(70);
  return r;
}

TEST(WriteRequest, GoldenBytes) {
  auto r = invite();
  r.content_type = "application/sdp";
  std::string body = "v=0\r\n";
  r.body.assign(body.begin(), body.end());
  auto m = write_request(std::move(r)).value();
  EXPECT_EQ(text(m),
            "INVITE sip:bob@biloxi.example SIP/2.0\r\n"
            "Via: SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds\r\n"
            "Route: <sip:p1.example;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: Alice <sip:alice@atlanta.example>;tag=1928301774\r\n"
            "To: Bob <sip:bob@biloxi.example>\r\n"
            "Call-ID: a84b4c76e66710@pc33.atlanta.example\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Contact: <sip:alice@pc33.atlanta.example>\r\n"
            "Subject: lunch\r\n"
            "X-Custom: 1\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "v=0\r\n");
  EXPECT_EQ(m.body_text(), "v=0\r\n");
  EXPECT_TRUE(m.check_request().has_value());
}

TEST(WriteRequest, NoBodyStillHasContentLength) {
  auto m = write_request(invite()).value();
  EXPECT_TRUE(text(m).ends_with("X-Custom: 1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_FALSE(m.header(KnownName::ContentType).has_value());
}

TEST(WriteRequest, FoldsBecomeOneSpaceAndBareBreaksAreRefused) {
  auto r = invite();
  r.entries[0] = HeaderEntry::owned(KnownName::Subject, "a\r\n\t  b");
  EXPECT_NE(text(write_request(std::move(r)).value()).find("Subject: a b\r\n"), std::string::npos);
  for (std::string_view bad : {"a\rb", "a\nb", "a\r\nb", "a\r\n"}) {
    auto r2 = invite();
    r2.entries[0] = HeaderEntry::owned(KnownName::Subject, std::string(bad));
    EXPECT_EQ(to_string(write_request(std::move(r2)).error()), "illegal value: a header value cannot hold CR or LF");
  }
  auto r3 = invite();
  r3.entries[0] = HeaderEntry::owned(KnownName::Subject, "end\r\n ");
  EXPECT_NE(text(write_request(std::move(r3)).value()).find("Subject: end \r\n"), std::string::npos);
}

TEST(WriteRequest, Refusals) {
  for (KnownName k : {KnownName::Via, KnownName::MaxForwards, KnownName::From, KnownName::To, KnownName::CallId,
                      KnownName::CSeq}) {
    auto r = invite();
    std::erase_if(r.entries, [&](const HeaderEntry& e) { return e.name == k; });
    EXPECT_EQ(to_string(write_request(std::move(r)).error()), std::string(canonical_text(k)) + " is required");
  }
  auto r = invite();
  r.request_uri = "";
  EXPECT_EQ(to_string(write_request(std::move(r)).error()), "Request-URI is required");
  r = invite();
  r.request_uri = "sip:a b";
  EXPECT_EQ(to_string(write_request(std::move(r)).error()), "illegal value: the Request-URI holds whitespace");
  r = invite();
  r.request_uri = "sip:a\r\nb";
  EXPECT_EQ(to_string(write_request(std::move(r)).error()), "illegal value: a header value cannot hold CR or LF");
}

TEST(WriteRequest, SizeLimitAtTheReadBack) {
  // 65535 bytes in all is written; one more is refused by the read-back.
  auto base = write_request(invite()).value().bytes().size();
  auto sized = [&](size_t total) {
    auto r = invite();
    r.body.assign(total - base - (std::to_string(total - base).size() - 1), 'x');
    return write_request(std::move(r));
  };
  auto ok = sized(65535);
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->bytes().size(), 65535u);
  auto too_big = sized(65536);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(to_string(too_big.error()), "the built message does not parse: message exceeds 65535 bytes");
}

TEST(WriteRequest, TooManyFieldsAreRefused) {
  auto r = invite();
  while (r.entries.size() < 127) r.entries.push_back(HeaderEntry::owned(KnownName::Subject, "x"));
  // With Content-Length that is 128 fields.
  ASSERT_TRUE(write_request(r).has_value());
  r.entries.push_back(HeaderEntry::owned(KnownName::Subject, "x"));
  EXPECT_EQ(to_string(write_request(std::move(r)).error()), "the built message does not parse: more than 128 headers");
}

const char* kReceived =
    "INVITE sip:bob@biloxi.example SIP/2.0\r\n"
    "Via: SIP/2.0/UDP proxy.example;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds;received=192.0.2.1\r\n"
    "Record-Route: <sip:p1.example;lr>\r\n"
    "Record-Route: <sip:p2.example;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "To: Bob <sip:bob@biloxi.example>\r\n"
    "From: Alice <sip:alice@atlanta.example>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

RawMessage received(std::string s = kReceived) {
  std::vector<HeaderSpan> index;
  return RawMessage::to_shared(RawMessage::parse(as_bytes(s), index, true, MessageLimits::defaults()).value());
}

TEST(BuildResponse, GoldenBytes) {
  auto req = received();
  auto t = ResponseTemplate(StatusCode(200)).contact("<sip:bob@192.0.2.4>").header(HeaderName::other("X-Note"), "ok");
  auto m = build_response(req, t, "a6c85cf").value();
  EXPECT_EQ(text(m),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP proxy.example;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds;received=192.0.2.1\r\n"
            "Record-Route: <sip:p1.example;lr>\r\n"
            "Record-Route: <sip:p2.example;lr>\r\n"
            "From: Alice <sip:alice@atlanta.example>;tag=1928301774\r\n"
            "To: Bob <sip:bob@biloxi.example>;tag=a6c85cf\r\n"
            "Call-ID: a84b4c76e66710@pc33.atlanta.example\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Contact: <sip:bob@192.0.2.4>\r\n"
            "X-Note: ok\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  EXPECT_EQ(request_to_tag(req), "");
}

TEST(BuildResponse, TagsRecordRouteAndReasons) {
  auto req = received();
  auto trying = text(build_response(req, ResponseTemplate(StatusCode(100)), "x").value());
  EXPECT_NE(trying.find("To: Bob <sip:bob@biloxi.example>\r\n"), std::string::npos);
  EXPECT_NE(trying.find("Record-Route"), std::string::npos);
  auto busy = text(build_response(req, ResponseTemplate(StatusCode(486)), "x").value());
  EXPECT_TRUE(busy.starts_with("SIP/2.0 486 Busy Here\r\n"));
  EXPECT_EQ(busy.find("Record-Route"), std::string::npos);
  auto odd = text(build_response(req, ResponseTemplate(StatusCode(499)), "x").value());
  EXPECT_TRUE(odd.starts_with("SIP/2.0 499 \r\n"));
  auto own = text(build_response(req, ResponseTemplate(StatusCode(480)).reason("Gone Fishing"), "x").value());
  EXPECT_TRUE(own.starts_with("SIP/2.0 480 Gone Fishing\r\n"));
  EXPECT_EQ(to_string(build_response(req, ResponseTemplate(StatusCode(480)).reason("a\r\nb"), "x").error()),
            "illegal value: a header value cannot hold CR or LF");
  EXPECT_EQ(to_string(build_response(req, ResponseTemplate(StatusCode(180)), "bad tag").error()),
            "illegal value: a tag is a token");
  EXPECT_EQ(to_string(build_response(req, ResponseTemplate(StatusCode(700)), "x").error()),
            "the built message does not parse: malformed start line at 0");

  std::string tagged(kReceived);
  tagged.replace(tagged.find("To: Bob <sip:bob@biloxi.example>"), 32, "To: Bob <sip:bob@biloxi.example>;tag=old");
  auto in_dialog = received(tagged);
  EXPECT_EQ(request_to_tag(in_dialog), "old");
  auto ok = text(build_response(in_dialog, ResponseTemplate(StatusCode(200)), "new").value());
  EXPECT_NE(ok.find("To: Bob <sip:bob@biloxi.example>;tag=old\r\n"), std::string::npos);
  EXPECT_EQ(ok.find("new"), std::string::npos);
}

TEST(BuildResponse, TemplateFieldRules) {
  auto req = received();
  for (auto [name, canonical] : {std::pair<std::string_view, std::string_view>{"Via", "Via"}, {"Route", "Route"},
                                 {"Max-Forwards", "Max-Forwards"}, {"content-length", "Content-Length"},
                                 {"v", "Via"}, {"m", "Contact"}}) {
    ResponseTemplate t(StatusCode(200));
    t.fields.push_back({std::string(name), "x"});
    EXPECT_EQ(to_string(build_response(req, t, "x").error()),
              std::string(canonical) + " is written here and is not taken by name");
  }
  for (std::string_view bad : {"X Custom", "X:Custom", ""}) {
    ResponseTemplate t(StatusCode(200));
    t.fields.push_back({std::string(bad), "x"});
    EXPECT_EQ(to_string(build_response(req, t, "x").error()), "illegal value: a header field name is a token");
  }
}

TEST(WriteResponse, RequiredEntries) {
  OutgoingResponse r;
  r.status = StatusCode(200);
  EXPECT_EQ(to_string(write_response(r).error()), "Via is required");
  EXPECT_EQ(to_string(write_status_and_headers(r).error()), "Via is required");
  r.entries.push_back(HeaderEntry::owned(KnownName::Via, "SIP/2.0/UDP h;branch=z9hG4bK1"));
  EXPECT_EQ(to_string(write_response(r).error()), "From is required");
  EXPECT_EQ(text(write_status_and_headers(r).value()),
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n");
}

TEST(ApplyHeaderFields, SupportedAndLeaveOut) {
  std::vector<TemplateField> fields = {{"Supported", "timer"}, {"X-A", "1"}, {"x-b", "2"}, {"X-A", "3"},
                                       {"Allow", "INVITE"}};
  std::vector<HeaderEntry> entries;
  ASSERT_TRUE(apply_header_fields(fields, entries, true, {}).has_value());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name.text(), "X-A");
  EXPECT_EQ(entries[2].name.text(), "X-A");
  entries.clear();
  std::vector<HeaderName> leave = {KnownName::Allow, HeaderName::other("X-B")};
  ASSERT_TRUE(apply_header_fields(fields, entries, false, leave).has_value());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, KnownName::Supported);
  // A refusal leaves the list as it was.
  std::vector<TemplateField> bad = {{"X-A", "1"}, {"CSeq", "1 INVITE"}};
  EXPECT_EQ(to_string(apply_header_fields(bad, entries, false, {}).error()),
            "CSeq is written here and is not taken by name");
  EXPECT_EQ(entries.size(), 3u);
}

TEST(Templates, Defaults) {
  auto target = Uri::parse("sip:bob@biloxi.example").value();
  RequestTemplate r(Method::Tag::Register, target, 3, SocketAddress(*IpAddress::parse("192.0.2.9"), 5060));
  EXPECT_EQ(r.max_forwards, 70u);
  EXPECT_FALSE(r.to_value.has_value());
  r.to("<sip:a@b>").to("<sip:c@d>").route("<sip:p;lr>").header(KnownName::Subject, "s");
  EXPECT_EQ(*r.to_value, "<sip:c@d>");
  EXPECT_EQ(r.fields[0].name, "Subject");
  EXPECT_EQ(DialogRequestTemplate(Method::Tag::Bye).max_forwards, 70u);
  ResponseTemplate t(StatusCode(200));
  EXPECT_TRUE(t.fields.empty());
  EXPECT_FALSE(t.reason_text.has_value());
}

TEST(Compact, RewritesNamesAndLists) {
  auto r = invite();
  r.entries.push_back(HeaderEntry::owned(KnownName::Supported, "timer, 100rel ,  replaces"));
  r.entries.push_back(HeaderEntry::owned(KnownName::Allow, "INVITE, ACK"));
  r.entries.push_back(HeaderEntry::owned(HeaderName::other("X-MiXed"), "v"));
  r.content_type = "application/sdp";
  std::string body = "v=0\r\n";
  r.body.assign(body.begin(), body.end());
  auto m = write_request(std::move(r)).value();
  auto c = m.compact({}).value();
  EXPECT_EQ(text(c),
            "INVITE sip:bob@biloxi.example SIP/2.0\r\n"
            "v:SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds\r\n"
            "Route:<sip:p1.example;lr>\r\n"
            "Max-Forwards:70\r\n"
            "f:Alice <sip:alice@atlanta.example>;tag=1928301774\r\n"
            "t:Bob <sip:bob@biloxi.example>\r\n"
            "i:a84b4c76e66710@pc33.atlanta.example\r\n"
            "CSeq:314159 INVITE\r\n"
            "m:<sip:alice@pc33.atlanta.example>\r\n"
            "s:lunch\r\n"
            "X-Custom:1\r\n"
            "k:timer,100rel,replaces\r\n"
            "Allow:INVITE,ACK\r\n"
            "X-MiXed:v\r\n"
            "c:application/sdp\r\n"
            "l:5\r\n"
            "\r\n"
            "v=0\r\n");
  std::vector<HeaderName> drop = {KnownName::Allow};
  auto d = m.compact(drop).value();
  EXPECT_EQ(text(d).find("Allow"), std::string::npos);
  EXPECT_EQ(text(d).size(), text(c).size() - std::string("Allow:INVITE,ACK\r\n").size());
  EXPECT_TRUE(d.check_request().has_value());
}

TEST(Compact, UnfoldsAFoldedField) {
  auto m = testing::message("OPTIONS sip:a@b SIP/2.0", {"Subject: one\r\n two", "Content-Length: 0"});
  EXPECT_EQ(text(m.compact({}).value()), "OPTIONS sip:a@b SIP/2.0\r\ns:one two\r\nl:0\r\n\r\n");
}

}  // namespace
}  // namespace tovrek::core
