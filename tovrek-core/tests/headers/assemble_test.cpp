#include <gtest/gtest.h>

#include "message_fixture.hpp"
#include "tovrek-core/message/assemble.hpp"

namespace tovrek::core {
namespace {

RequestTemplate register_template() {
  return RequestTemplate(Method::Tag::Register, Uri::parse("sip:registrar.biloxi.example").value(), 0,
                         SocketAddress(*IpAddress::parse("192.0.2.9"), 5060));
}

RequestStamp stamp(std::string call_id = "843817637684230@998sdasdh09") {
  return RequestStamp{"SIP/2.0/UDP bobspc.biloxi.example:5060;branch=z9hG4bKnashds7", "456248", std::move(call_id),
                      1826, std::nullopt, {}};
}

TEST(AssembleRequest, RegisterGoldenBytes) {
  auto t = register_template();
  t.to("Bob <sip:bob@biloxi.example>").from("Bob <sip:bob@biloxi.example>").contact("<sip:bob@192.0.2.4>");
  t.header(KnownName::Expires, "7200").header(HeaderName::other("X-Custom"), "a").header(KnownName::UserAgent, "t");
  auto s = stamp();
  auto m = write_request(assemble_request(t, s).value()).value();
  EXPECT_EQ(std::string(as_text(m.bytes())),
            "REGISTER sip:registrar.biloxi.example SIP/2.0\r\n"
            "Via: SIP/2.0/UDP bobspc.biloxi.example:5060;branch=z9hG4bKnashds7\r\n"
            "Max-Forwards: 70\r\n"
            "From: Bob <sip:bob@biloxi.example>;tag=456248\r\n"
            "To: Bob <sip:bob@biloxi.example>\r\n"
            "Call-ID: 843817637684230@998sdasdh09\r\n"
            "CSeq: 1826 REGISTER\r\n"
            "Contact: <sip:bob@192.0.2.4>\r\n"
            "Expires: 7200\r\n"
            "X-Custom: a\r\n"
            "User-Agent: t\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(AssembleRequest, ToThenFromAreRequired) {
  auto t = register_template();
  auto s = stamp();
  EXPECT_EQ(to_string(assemble_request(t, s).error()), "To is required");
  t.to("<sip:bob@biloxi.example>");
  EXPECT_EQ(to_string(assemble_request(t, s).error()), "From is required");
}

TEST(AssembleRequest, CallIdTagSupportedAndRoute) {
  auto t = register_template();
  t.to("<sip:bob@b.example>").from("<sip:bob@b.example>;tag=keep").route("<sip:p1.example;lr>");
  t.header(KnownName::Supported, "path");
  auto s = stamp("drawn-1");
  s.supported = "outbound, gruu";
  auto m = write_request(assemble_request(t, s).value()).value();
  EXPECT_EQ(m.call_id().value(), "drawn-1");
  EXPECT_EQ(m.from_header()->tag()->view(), "keep");
  EXPECT_EQ(m.count(KnownName::Supported), 1u);
  EXPECT_EQ(m.header(KnownName::Supported).value(), "outbound, gruu");
  EXPECT_EQ(m.header(KnownName::Route).value(), "<sip:p1.example;lr>");
  // A template Call-ID is reused on every build (a REGISTER refresh).
  t.call_id(std::make_shared<const std::string>("kept@host"));
  auto again = write_request(assemble_request(t, s).value()).value();
  EXPECT_EQ(again.call_id().value(), "kept@host");
  // Without its own Supported, the template's is written.
  s.supported.reset();
  auto own = write_request(assemble_request(t, s).value()).value();
  EXPECT_EQ(own.header(KnownName::Supported).value(), "path");
}

TEST(AssembleRequest, OwnedFieldsAndBadValuesAreRefused) {
  auto t = register_template();
  t.to("<sip:bob@b.example>").from("<sip:bob@b.example>");
  t.header(KnownName::Via, "SIP/2.0/UDP x");
  auto s = stamp();
  EXPECT_EQ(to_string(assemble_request(t, s).error()), "Via is written here and is not taken by name");
  auto u = register_template();
  u.to("<sip:bob@b.example>").from("<sip:bob@b.example>").header(KnownName::Subject, "a\r\nInjected: yes");
  auto assembled = assemble_request(u, s);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(to_string(write_request(std::move(*assembled)).error()), "illegal value: a header value cannot hold CR or LF");
  auto b = register_template();
  auto body = std::make_shared<const Bytes>(Bytes{'h', 'i'});
  b.to("<sip:bob@b.example>").from("<sip:bob@b.example>").body("text/plain", body);
  auto m = write_request(assemble_request(b, s).value()).value();
  EXPECT_EQ(m.body_text(), "hi");
  EXPECT_TRUE(m.content_type()->is("text", "plain"));
}

}  // namespace
}  // namespace tovrek::core
