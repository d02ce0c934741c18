#include "tovrek-diag/redact/message.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrek::diag {
namespace {

Redactor message_redactor() { return Redactor(*pseudonym_key_material(std::vector<uint8_t>(16, 0x42))); }

std::string redact(Redactor& r, std::string_view msg) {
  auto out = redact_sip_message(r, as_bytes(msg));
  EXPECT_TRUE(out.has_value());
  return out ? std::string(out->begin(), out->end()) : std::string();
}

size_t content_length_of(const std::string& msg) {
  size_t at = msg.find("Content-Length: ");
  return std::stoul(msg.substr(at + 16));
}

TEST(RedactSipMessage, FieldsBodyAndContentLength) {
  Redactor r = message_redactor();
  auto p = [&](std::string_view t) { return r.pseudonymize(t); };
  auto ip = [&](const char* a) { return r.pseudonymize_ip(*IpAddress::parse(a)); };
  const std::string body =
      "v=0\r\n"
      "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
      "c=IN IP4 192.0.2.10\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n";
  const std::string msg = "INVITE sip:bob@example.com SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776\r\n"
                          "From: \"Alice\" <sip:alice@example.com>;tag=1928\r\n"
                          "To: <sip:bob@example.com>\r\n"
                          "Contact: <sip:alice@192.0.2.10:5060;pn-prid=DEVICETOKEN123>\r\n"
                          "Authorization: Digest username=\"alice\", response=\"6629fae4\"\r\n"
                          "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\"\r\n"
                          "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = redact(r, msg);
  EXPECT_NE(out.find("INVITE sip:" + p("bob") + "@example.com SIP/2.0\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Via: SIP/2.0/UDP " + ip("192.0.2.10") + ":5060;branch=z9hG4bK776\r\n"), std::string::npos);
  EXPECT_NE(out.find("From: " + p("Alice") + " <sip:" + p("alice") + "@example.com>;tag=1928\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("Authorization: REDACTED\r\n"), std::string::npos);
  EXPECT_NE(out.find("WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\"\r\n"), std::string::npos)
      << "challenges are no secret and stay readable";
  EXPECT_NE(out.find("o=" + p("alice") + " 2890844526"), std::string::npos);
  EXPECT_NE(out.find("inline:REDACTED|2^20|1:4"), std::string::npos);
  for (const char* secret : {"6629fae4", "PS1uQCVe", "DEVICETOKEN123", "192.0.2.10", ">alice", ":alice@", "\"Alice\""})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  size_t body_at = out.find("\r\n\r\n") + 4;
  EXPECT_EQ(content_length_of(out), out.size() - body_at) << "Content-Length counts the rewritten body";
}

TEST(RedactSipMessage, ContactStarRoutesAndIdentitiesElsewhere) {
  Redactor r = message_redactor();
  auto p = [&](std::string_view t) { return r.pseudonymize(t); };
  const std::string msg =
      "REGISTER sip:example.com SIP/2.0\r\n"
      "Contact: *\r\n"
      "Route: <sip:proxy.example.com;lr>, <sip:carol@10.1.1.1;lr>\r\n"
      "Refer-To: <sip:dave@example.com?Replaces=x>\r\n"
      "Referred-By: \"Erin\" <sip:erin@example.com>\r\n"
      "P-Asserted-Identity: <tel:+15551234567>\r\n"
      "History-Info: <sip:frank@example.com>;index=1\r\n"
      "Identity: eyJhbGciOiJFUzI1NiJ9.eyJvcmlnIjp7InRuIjoiMTIifX0.c2ln;info=<https://cert.example.org/a.cer>\r\n"
      "Content-Length: 0\r\n\r\n";
  std::string out = redact(r, msg);
  EXPECT_NE(out.find("Contact: *\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Route: <sip:proxy.example.com;lr>, <sip:" + p("carol") + "@"), std::string::npos) << out;
  for (const char* identity : {"dave", "Erin", "erin", "+15551234567", "frank", "eyJvcmlnIjp7"})
    EXPECT_EQ(out.find(identity), std::string::npos) << identity << "\n" << out;
  EXPECT_NE(out.find(";info=<https://cert.example.org/a.cer>"), std::string::npos);
}

TEST(RedactSipMessage, UnreadableMessageGivesNothing) {
  Redactor r = message_redactor();
  EXPECT_EQ(redact_sip_message(r, as_bytes("not a sip message\r\n\r\n")).error(), NotParsed{});
}

TEST(RedactSipMessage, UrisInsideBodiesLoseTheirUsers) {
  Redactor r = message_redactor();
  const std::string body = "SIP/2.0 200 OK\r\nContact: <sip:grace@example.com>\r\n";
  const std::string msg = "NOTIFY sip:h@example.com SIP/2.0\r\nContent-Type: message/sipfrag\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = redact(r, msg);
  EXPECT_EQ(out.find("grace"), std::string::npos) << out;
}

TEST(ScrubSipMessage, DiagnosticTraceKeepsIdentities) {
  const std::string msg = "INVITE sip:bob@example.com SIP/2.0\r\nFrom: <sip:alice@example.com>\r\n"
                          "WWW-Authenticate: Digest realm=\"x\"\r\nContent-Length: 0\r\n\r\n";
  auto out = scrub_sip_message(as_bytes(msg));
  EXPECT_EQ(std::string(out.begin(), out.end()), msg);
}

}  // namespace
}  // namespace tovrek::diag
