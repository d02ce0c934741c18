#include <gtest/gtest.h>

#include <string>

#include "tovrek-core/multipart.hpp"

namespace tovrek::core {
namespace {

MediaType type_of(const std::string& t) { return MediaType::parse(t).value(); }

Result<Multipart, MultipartError> read_multipart(const std::string& type, const std::string& body) {
  // The media type borrows `type`; keep both alive in statics per call site.
  static thread_local std::string held_type, held_body;
  held_type = type;
  held_body = body;
  return Multipart::parse(type_of(held_type), as_bytes(held_body));
}

std::string err(const std::string& type, const std::string& body) {
  auto r = read_multipart(type, body);
  return r ? "parsed" : to_string(r.error());
}

std::string part(std::string_view b, std::string_view headers, std::string_view content) {
  return "--" + std::string(b) + "\r\n" + std::string(headers) + "\r\n" + std::string(content) + "\r\n";
}

const std::string kRecording =
    "--boundary1\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "\r\n"
    "--boundary1\r\n"
    "Content-Type: application/rs-metadata+xml\r\n"
    "Content-Disposition: recording-session\r\n"
    "Content-ID: <abc.1>\r\n"
    "\r\n"
    "<recording/>\r\n"
    "--boundary1--\r\n";

TEST(MultipartRead, RecordingOffer) {
  static const std::string type = "multipart/mixed;boundary=boundary1";
  auto mp = Multipart::parse(type_of(type), as_bytes(kRecording)).value();
  EXPECT_EQ(mp.kind, Multipart::Kind::Mixed);
  ASSERT_EQ(mp.parts.size(), 2u);
  EXPECT_EQ(as_text(mp.parts[0].body), "v=0\r\n");
  EXPECT_EQ(mp.parts[1].disposition->type, "recording-session");
  EXPECT_EQ(*mp.parts[1].content_id, "abc.1");
  EXPECT_EQ(as_text(mp.parts[1].body), "<recording/>");
  EXPECT_EQ(mp.find("application", "sdp"), &mp.parts[0]);
  EXPECT_EQ(mp.find("APPLICATION", "rs-metadata+xml"), &mp.parts[1]);
  EXPECT_EQ(mp.find("text", "plain"), nullptr);
}

TEST(MultipartRead, SizeLimit) {
  std::string head = part("b", "Content-Type: text/plain\r\n", "");
  std::string tail = "--b--\r\n";
  // One part whose content fills the body to exactly 65535 bytes.
  std::string body = "--b\r\n\r\n";
  body += std::string(65535 - body.size() - 2 - tail.size(), 'x');
  body += "\r\n" + tail;
  ASSERT_EQ(body.size(), 65535u);
  EXPECT_EQ(err("multipart/mixed;boundary=b", body), "parsed");
  EXPECT_EQ(err("multipart/mixed;boundary=b", body + " "), "multipart body larger than 65535 bytes");
}

TEST(MultipartRead, PartsBudgetIsShared) {
  std::string b32, b33;
  for (int i = 0; i < 33; ++i) (i < 32 ? b32 : b33) += part("b", "", "x");
  b33 = b32 + b33;
  EXPECT_EQ(err("multipart/mixed;boundary=b", b32 + "--b--"), "parsed");
  EXPECT_EQ(err("multipart/mixed;boundary=b", b33 + "--b--"), "more than 32 parts");
  std::string inner;
  for (int i = 0; i < 13; ++i) inner += part("in", "", "y");
  inner += "--in--";
  std::string outer;
  for (int i = 0; i < 19; ++i) outer += part("b", "", "x");
  outer += part("b", "Content-Type: multipart/mixed;boundary=in\r\n", inner) + "--b--";
  // 20 outer parts and 13 nested ones: 33 in all.
  EXPECT_EQ(err("multipart/mixed;boundary=b", outer), "more than 32 parts");
}

std::string nested(int levels) {
  std::string body = part("b" + std::to_string(levels), "Content-Type: text/plain\r\n", "leaf") + "--b" +
                     std::to_string(levels) + "--";
  for (int l = levels - 1; l >= 1; --l)
    body = part("b" + std::to_string(l), "Content-Type: multipart/mixed;boundary=b" + std::to_string(l + 1) + "\r\n",
                body) +
           "--b" + std::to_string(l) + "--";
  return body;
}

TEST(MultipartRead, DepthLimit) {
  EXPECT_EQ(err("multipart/mixed;boundary=b1", nested(4)), "parsed");
  EXPECT_EQ(err("multipart/mixed;boundary=b1", nested(5)), "multipart nested deeper than 4");
  static std::string t = "multipart/mixed;boundary=b1";
  static std::string b = nested(4);
  auto mp = Multipart::parse(type_of(t), as_bytes(b)).value();
  const Part* leaf = mp.find("text", "plain");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(as_text(leaf->body), "leaf");
}

TEST(MultipartRead, HeaderLimitsAndDuplicates) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "X-F" + std::to_string(i) + ": v\r\n";
  seventeen = sixteen + "X-Last: v\r\n";
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", sixteen, "x") + "--b--"), "parsed");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", seventeen, "x") + "--b--"), "more than 16 fields in one part");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "Content-ID: <a>\r\ncontent-id: <b>\r\n", "x") + "--b--"),
            "Content-ID appears twice in one part");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "No colon\r\n", "x") + "--b--"),
            "malformed part header: a field without a colon");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", ": v\r\n", "x") + "--b--"),
            "malformed part header: a field name");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "Content-Type: text\r\n", "x") + "--b--"),
            "malformed part header: Content-Type");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "Content-ID: <>\r\n", "x") + "--b--"),
            "malformed part header: Content-ID");
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "Content-Disposition: ;x\r\n", "x") + "--b--"),
            "malformed part header: Content-Disposition");
  // A folded field is one field.
  EXPECT_EQ(err("multipart/mixed;boundary=b", part("b", "Content-Type: text/plain;\r\n charset=utf-8\r\n", "x") + "--b--"),
            "parsed");
}

TEST(MultipartRead, BoundaryRules) {
  std::string body = part("b", "", "x") + "--b--";
  EXPECT_EQ(err("multipart/mixed;boundary=" + std::string(71, 'a'), body), "boundary is not one RFC 2046 allows");
  EXPECT_EQ(err("multipart/mixed;boundary=\"ab \"", body), "boundary is not one RFC 2046 allows");
  EXPECT_EQ(err("multipart/mixed;boundary", body), "boundary is not one RFC 2046 allows");
  EXPECT_EQ(err("multipart/mixed;boundary=a{b", body), "boundary is not one RFC 2046 allows");
  EXPECT_EQ(err("multipart/mixed", body), "multipart media type without a boundary");
  EXPECT_EQ(err("text/plain;boundary=b", body), "not a multipart media type");
  std::string seventy(70, 'a');
  EXPECT_EQ(err("multipart/mixed;boundary=" + seventy, part(seventy, "", "x") + "--" + seventy + "--"), "parsed");
  EXPECT_EQ(err("multipart/mixed;boundary=\"with space\"", part("with space", "", "x") + "--with space--"), "parsed");
}

TEST(MultipartRead, DelimiterPlacement) {
  const std::string t = "multipart/mixed;boundary=b";
  EXPECT_EQ(err(t, "preamble\r\n" + part("b", "", "x") + "--b--\r\nepilogue"), "parsed");
  EXPECT_EQ(err(t, "--b--\r\n"), "multipart body has no part");
  EXPECT_EQ(err(t, "pre\r\n--b--\r\n"), "multipart body has no part");
  EXPECT_EQ(err(t, part("b", "", "x")), "multipart body has no close delimiter");
  EXPECT_EQ(err(t, "nothing here"), "no delimiter opens the first part");
  // Blanks after a delimiter are allowed; other text makes it content.
  auto r = read_multipart(t, "--b \t\r\n\r\nx\r\n--bogus\r\n--b-- \t\r\n");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->parts.size(), 1u);
  EXPECT_EQ(as_text(r->parts[0].body), "x\r\n--bogus");
  // A close delimiter may end the body without CRLF.
  EXPECT_EQ(err(t, part("b", "", "x") + "--b--  "), "parsed");
}

TEST(MultipartRead, DefaultTypes) {
  static const std::string t = "multipart/digest;boundary=b";
  static const std::string body = part("b", "", "Subject: hi\r\n\r\nbody") + "--b--";
  auto mp = Multipart::parse(type_of(t), as_bytes(body)).value();
  EXPECT_TRUE(mp.parts[0].in_digest);
  EXPECT_EQ(mp.find("message", "rfc822"), &mp.parts[0]);
  EXPECT_EQ(mp.find("text", "plain"), nullptr);
  static const std::string t2 = "multipart/alternative;boundary=b";
  auto alt = Multipart::parse(type_of(t2), as_bytes(body)).value();
  EXPECT_EQ(alt.kind, Multipart::Kind::Alternative);
  EXPECT_EQ(alt.find("text", "plain"), &alt.parts[0]);
  // Content that begins with CRLF has no header fields of its own.
  EXPECT_EQ(as_text(alt.parts[0].body), "Subject: hi\r\n\r\nbody");
}

PartSpec spec(std::string type, std::string body, std::optional<std::string> disp = {},
              std::optional<std::string> id = {}) {
  return PartSpec{std::move(type), Bytes(body.begin(), body.end()), std::move(disp), std::move(id)};
}

TEST(MultipartWrite, RoundTripAndDeterminism) {
  MultipartBuilder b;
  b.part(spec("application/sdp", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n"))
      .part(spec("application/rs-metadata+xml", "<recording/>", "recording-session", "meta.1"));
  auto w = b.write().value();
  auto again = b.write().value();
  EXPECT_EQ(w.body, again.body);
  EXPECT_EQ(w.boundary.size(), 23u);
  EXPECT_TRUE(w.boundary.starts_with("tovrek-"));
  EXPECT_EQ(w.content_type, "multipart/mixed;boundary=" + w.boundary);
  std::string text(w.body.begin(), w.body.end());
  EXPECT_EQ(text, "--" + w.boundary + "\r\nContent-Type: application/sdp\r\n\r\nv=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n\r\n--" +
                      w.boundary +
                      "\r\nContent-Type: application/rs-metadata+xml\r\nContent-Disposition: recording-session\r\n"
                      "Content-ID: <meta.1>\r\n\r\n<recording/>\r\n--" +
                      w.boundary + "--\r\n");
  auto mp = Multipart::parse(type_of(w.content_type), as_bytes(text)).value();
  ASSERT_EQ(mp.parts.size(), 2u);
  EXPECT_EQ(as_text(mp.parts[0].body), "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n");
  EXPECT_EQ(*mp.parts[1].content_id, "meta.1");
  EXPECT_EQ(mp.parts[1].disposition->type, "recording-session");
}

TEST(MultipartWrite, AvoidsABoundaryAPartContains) {
  MultipartBuilder b;
  b.part(spec("text/plain", "hello"));
  std::string first = b.write().value().boundary;
  // A body that carries another body's boundary (a forwarded multipart)
  // still reads back whole.
  MultipartBuilder c;
  c.part(spec("text/plain", "hello " + first));
  auto w = c.write().value();
  EXPECT_EQ(std::string(w.body.begin(), w.body.end()).find("--" + w.boundary + "\r\n"), 0u);
  std::string text(w.body.begin(), w.body.end());
  auto mp = Multipart::parse(type_of(w.content_type), as_bytes(text)).value();
  EXPECT_EQ(as_text(mp.parts[0].body), "hello " + first);
}

TEST(MultipartWrite, Refusals) {
  EXPECT_EQ(to_string(MultipartBuilder{}.write().error()), "multipart body has no part");
  auto one = [](PartSpec p, std::string subtype = "mixed") {
    MultipartBuilder b;
    b.subtype = std::move(subtype);
    b.part(std::move(p));
    auto r = b.write();
    return r ? std::string("written") : to_string(r.error());
  };
  EXPECT_EQ(one(spec("text/plain", "x", {}, "a<b")), "illegal value: content ID");
  EXPECT_EQ(one(spec("text/plain", "x", {}, "")), "illegal value: content ID");
  EXPECT_EQ(one(spec("text/plain\r\nX: y", "x")), "illegal value: content type");
  EXPECT_EQ(one(spec("textplain", "x")), "illegal value: content type");
  EXPECT_EQ(one(spec("text/plain", "x", "a b;c")), "illegal value: disposition");
  EXPECT_EQ(one(spec("text/plain", "x", "render\r\n")), "illegal value: disposition");
  EXPECT_EQ(one(spec("text/plain", "x"), "mi xed"), "illegal value: subtype");
  EXPECT_EQ(one(spec("text/plain", "x"), ""), "illegal value: subtype");
  EXPECT_EQ(one(spec("text/plain", "x"), "related"), "written");
}

TEST(MultipartError, Texts) {
  EXPECT_EQ(to_string(MultipartError{MultipartError::Kind::NoBoundaryAvailable, {}, 0}),
            "no boundary the parts do not contain");
}

}  // namespace
}  // namespace tovrek::core
