#include <gtest/gtest.h>

#include <string>

#include "tovrek-identity/passport/identity_header.hpp"

namespace tovrek::identity {
namespace {

// The Identity header field of RFC 8224 section 4.1 (full form).
constexpr const char* kRfc8224Header = "eyJhbGciOiJFUzI1NiIsInR5cCI6InBhc3Nwb3J0IiwieDV1IjoiaHR0cHM6Ly9jZXJ0LmV4YW1wbGUub3JnL3Bhc3Nwb3J0LmNlciJ9";
constexpr const char* kRfc8224Claims = "eyJkZXN0Ijp7InRuIjpbIjEyMTI1NTUxMjEzIl19LCJpYXQiOiIxNDQzMjA4MzQ1Iiwib3JpZyI6eyJ0biI6IjEyMTU1NTUxMjEyIn19";
constexpr const char* kRfc8224Signature =
    "rq3pjT1hoRwakEGjHCnWSwUnshd0-zJ6F1VOgFWSjHBr8Qjpjlk-cpFYpFYsojNCpTzO3QfPOlckGaS6hEck7w";

std::string rfc8224_value() {
  return std::string(kRfc8224Header) + "." + kRfc8224Claims + "." + kRfc8224Signature +
         ";info=<https://biloxi.example.org/biloxi.cert>;alg=ES256;ppt=\"shaken\"";
}

std::string error_text(std::string_view value) {
  auto r = parse_identity_header(value);
  return r ? "ok" : to_string(r.error());
}

TEST(IdentityHeader, ReadsTheRfc8224Example) {
  auto h = parse_identity_header(rfc8224_value());
  ASSERT_TRUE(h) << to_string(h.error());
  EXPECT_EQ(h->header, kRfc8224Header);
  EXPECT_EQ(h->claims, kRfc8224Claims);
  EXPECT_EQ(h->signature, kRfc8224Signature);
  EXPECT_EQ(h->info, "https://biloxi.example.org/biloxi.cert");
  EXPECT_EQ(h->alg, "ES256");
  EXPECT_EQ(h->ppt, "shaken");
  EXPECT_FALSE(h->compact());
  EXPECT_EQ(h->fmt(), std::string(kRfc8224Header) + "." + kRfc8224Claims + "." + kRfc8224Signature +
                          ";info=<https://biloxi.example.org/biloxi.cert>;alg=ES256;ppt=shaken");
}

TEST(IdentityHeader, CompactFormAndSpacing) {
  auto h = parse_identity_header(std::string(" \t..") + kRfc8224Signature +
                                 " ; INFO = <sip:cert@example.org> ;Unknown;other=\"x;y\"  ");
  ASSERT_TRUE(h) << to_string(h.error());
  EXPECT_TRUE(h->compact());
  EXPECT_EQ(h->info, "sip:cert@example.org");
  EXPECT_FALSE(h->alg);
  EXPECT_EQ(h->fmt(), std::string("..") + kRfc8224Signature + ";info=<sip:cert@example.org>");
}

TEST(IdentityHeader, LengthLimitIsInclusive) {
  std::string base = "a.b.c;info=<https://x/";
  std::string value = base + std::string(8192 - base.size() - 1, 'p') + ">";
  ASSERT_EQ(value.size(), 8192u);
  EXPECT_EQ(error_text(value), "ok");
  EXPECT_EQ(error_text(value + " "), "malformed Identity header field: too long");
}

TEST(IdentityHeader, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.b.c   ", "bad identity info: no info parameter"},
      {"a.b.c;info=<https://x>;INFO=<https://y>", "malformed Identity header field: a parameter appears twice"},
      {"a.b.c;info=<https://x>;foo;FOO=1", "malformed Identity header field: a parameter appears twice"},
      {"a.b.c;info=<https://x>;", "malformed Identity header field: syntax"},
      {"a.b.c;info=\"https://x\"", "bad identity info: info is not an absolute URI"},
      {"a.b.c;info=<https://x y>", "bad identity info: info is not an absolute URI"},
      {"a.b.c;info=<https://x{>", "bad identity info: info is not an absolute URI"},
      {"a.b.c;info=<https://x", "bad identity info: info is not an absolute URI"},
      {"a.b.c;info=<nocolon>", "bad identity info: info is not an absolute URI"},
      {"a.b.c;info", "bad identity info: no info parameter"},
      {"a.b.c;info=<https://x>;alg", "malformed Identity header field: syntax"},
      {"a.b.c;info=<https://x>;ppt", "malformed Identity header field: syntax"},
      {"a.b.c;info=<https://x>;alg=", "malformed Identity header field: syntax"},
      {"a.b.c;info=<https://x>;alg=\"ES256", "malformed Identity header field: syntax"},
      {"a.b.c;info=<https://x>;alg=\"E\x01\"", "malformed Identity header field: syntax"},
      {"a.b.c.d;info=<https://x>", "malformed Identity header field: syntax"},
      {"a.b.c=;info=<https://x>", "malformed Identity header field: syntax"},
      {"a.b.;info=<https://x>", "malformed Identity header field: syntax"},
      {"a..c;info=<https://x>", "malformed Identity header field: syntax"},
      {".b.c;info=<https://x>", "malformed Identity header field: syntax"},
      {"abc;info=<https://x>", "malformed Identity header field: syntax"},
      {"a.b.c info=<https://x>", "malformed Identity header field: syntax"},
      {"a.b.c;=1;info=<https://x>", "malformed Identity header field: syntax"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(error_text(value), text) << value;
}

TEST(IdentityHeader, QuotedValuesLoseTheirQuotesAndEscapes) {
  auto h = parse_identity_header("..s;info=<https://x>;alg=\"ES256\";ppt=\"sh\\\"ak\xC3\xA9n\"");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alg, "ES256");
  EXPECT_EQ(h->ppt, "sh\"ak\xC3\xA9n");
}

TEST(IdentityHeader, AbsoluteUris) {
  for (const char* good : {"https://a", "sip:x", "a+b-c.d:z", "urn:x:y"}) EXPECT_TRUE(is_absolute_uri(good)) << good;
  for (const char* bad : {"", ":x", "1a:x", "https:", "file", "a_b:x", "https://a b", "https://a\x7f",
                          "https://\xC3\xA9", "https://a\"", "https://a<", "https://a>", "https://a\\", "https://a^",
                          "https://a`", "https://a{", "https://a|", "https://a}", "https://a\t"})
    EXPECT_FALSE(is_absolute_uri(bad)) << bad;
}

}  // namespace
}  // namespace tovrek::identity
