#include "tovrek-diag/redact/redact.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrek::diag {
namespace {

Redactor make_redactor() {
  std::vector<uint8_t> salt(16, 0x42);
  return Redactor(*pseudonym_key_material(salt));
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Lines whose result is the same in both modes: credentials and keys.
TEST(RedactLogLine, CredentialsAreCutInBothModes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Proxy-Authorization: Digest username=\"alice\", response=\"abc\"\r\n", "Proxy-Authorization: REDACTED\r\n"},
      {"Authorization: Bearer eyJhbGciOi.secret.token\n", "Authorization: REDACTED\n"},
      {"authorization : Digest x\n", "authorization :REDACTED\n"},
      {"WWW-Authenticate: DIGEST realm=\"x\", nonce=\"n\"\n", "WWW-Authenticate: DIGEST REDACTED\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n"},
      {"k=clear:abc\n", "k=clear:REDACTED\n"},
      {"a=ice-pwd:asd88fgpdd777uzjYhagZg\n", "a=ice-pwd:REDACTED\n"},
      {"", ""},
      {"nothing to hide here\n", "nothing to hide here\n"},
  };
  Redactor r = make_redactor();
  for (const auto& c : cases) {
    EXPECT_EQ(scrub_log_line(c.in), c.out) << c.in;
    EXPECT_EQ(redact_log_line(r, c.in), c.out) << c.in;
  }
}

TEST(RedactLogLine, FoldedContinuationsOfACutLineVanish) {
  std::string in =
      "Authorization: Digest username=\"alice\",\r\n realm=\"example.com\",\r\n\tnonce=\"x\"\r\nCall-ID: abc\r\n";
  EXPECT_EQ(scrub_log_line(in), "Authorization: REDACTED\r\nCall-ID: abc\r\n");
}

TEST(ScrubLogLine, PasswordsInSipUrisOnly) {
  EXPECT_EQ(scrub_log_line("to sip:alice@example.com now"), "to sip:alice@example.com now");
  EXPECT_EQ(scrub_log_line("to SIPS:alice:hunter2@example.com now"), "to SIPS:alice:REDACTED@example.com now");
  EXPECT_EQ(scrub_log_line("from 192.0.2.1 tel:+15551234"), "from 192.0.2.1 tel:+15551234");
}

TEST(RedactLogLine, PseudonymModeReplacesUsersNumbersAndAddresses) {
  Redactor r = make_redactor();
  auto p = [&](std::string_view t) { return r.pseudonymize(t); };
  auto ip = [&](const char* a) { return r.pseudonymize_ip(*IpAddress::parse(a)); };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"call to sip:alice@example.com", "call to sip:" + p("alice") + "@example.com"},
      {"<sip:bob@example.com>", "<sip:" + p("bob") + "@example.com>"},
      {"xsip:bob@example.com", "xsip:bob@example.com"},
      {"tel:+15551234567;phone-context=x", "tel:" + p("+15551234567") + ";phone-context=x"},
      {"sip:192.0.2.4:5060", "sip:" + ip("192.0.2.4") + ":5060"},
      {"sip:carol:pw@host", "sip:" + p("carol:pw") + "@host"},
      {"peer [2001:db8::7]:5061", "peer [" + ip("2001:db8::7") + "]:5061"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(r, c.in), c.out) << c.in;
}

TEST(RedactSdpKeys, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4\r\n"},
      {"a=crypto:2 F8_128_HMAC_SHA1_80 inline:AAA;inline:BBB|2^20\n", "a=crypto:2 F8_128_HMAC_SHA1_80 inline:REDACTED;inline:REDACTED|2^20\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 nokey", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 nokey"},
      {"k=prompt\r\n", "k=prompt\r\n"},
      {"k=clear:secret\r\n", "k=clear:REDACTED\r\n"},
      {"k=base64\r\n", "k=REDACTED\r\n"},
      {"a=key-mgmt:mikey AQAFgM0X...", "a=key-mgmt:mikey REDACTED"},
      {"  a=ice-pwd:xyz\n", "  a=ice-pwd:REDACTED\n"},
      {"a=rtpmap:0 PCMU/8000\r\n", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_sdp_keys(c.in), c.out) << c.in;
}

TEST(ScrubSipMessage, CredentialsKeysAndPasswordsOnly) {
  std::string msg =
      "INVITE sip:bob:pw@example.com SIP/2.0\r\n"
      "From: <sip:alice@example.com>;tag=1\r\n"
      "Proxy-Authorization: Digest username=\"alice\",\r\n"
      " response=\"0123\"\r\n"
      "WWW-Authenticate: Digest realm=\"x\"\r\n"
      "Content-Length: 0\r\n"
      "\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:KEYKEYKEY|2^20\r\n";
  std::string want =
      "INVITE sip:bob:REDACTED@example.com SIP/2.0\r\n"
      "From: <sip:alice@example.com>;tag=1\r\n"
      "Proxy-Authorization: REDACTED\r\n"
      "WWW-Authenticate: Digest realm=\"x\"\r\n"
      "Content-Length: 0\r\n"
      "\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20\r\n";
  EXPECT_EQ(text_of(scrub_sip_message(as_bytes(msg))), want);
}

}  // namespace
}  // namespace tovrek::diag
