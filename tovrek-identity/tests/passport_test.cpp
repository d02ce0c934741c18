#include <gtest/gtest.h>

#include <string>

#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/reader.hpp"
#include "tovrek-identity/json/writer.hpp"
#include "tovrek-identity/passport/objects.hpp"

namespace tovrek::identity {
namespace {

std::string error_text(const VerifyError& e) { return to_string(e); }

Claims rfc8225_claims() {
  Claims c;
  c.orig = "12155551212";
  c.dest.uri = {"sip:alice@example.com"};
  c.iat = 1443208345;
  return c;
}

// RFC 8225 sections 4 and 9: the example header and claims in their
// deterministic form, and the header's base64url text.
TEST(PassportObjects, Rfc8225ExampleComesOutByteForByte) {
  const std::string header = to_json(build_header("https://cert.example.org/passport.cer", false));
  EXPECT_EQ(header, R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example.org/passport.cer"})");
  EXPECT_EQ(base64url_encode(as_bytes(header)),
            "eyJhbGciOiJFUzI1NiIsInR5cCI6InBhc3Nwb3J0IiwieDV1IjoiaHR0cHM6Ly9jZXJ0LmV4YW1wbGUub3JnL3Bhc3Nwb3J0LmNlciJ9");
  EXPECT_EQ(to_json(build_claims(rfc8225_claims(), false)),
            R"({"dest":{"uri":["sip:alice@example.com"]},"iat":1443208345,"orig":{"tn":"12155551212"}})");
  // The same objects as RFC 8225 shows them before serialisation, with white
  // space and in another member order, come out in the same form.
  auto spaced = parse_json_document(as_bytes(
      "{ \"typ\":\"passport\",\n  \"alg\":\"ES256\",\n  \"x5u\":\"https://cert.example.org/passport.cer\" }"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(to_json(*spaced), header);
  auto claims = parse_json_document(as_bytes(
      "{ \"orig\":{\"tn\":\"12155551212\"},\n  \"dest\":{\"uri\":[\"sip:alice@example.com\"]},\n  \"iat\":1443208345 }"));
  ASSERT_TRUE(claims);
  EXPECT_EQ(to_json(*claims), to_json(build_claims(rfc8225_claims(), false)));
}

// RFC 8588 section 6.
TEST(PassportObjects, Rfc8588ExampleComesOutByteForByte) {
  Claims c;
  c.orig = "12155551212";
  c.dest.tn = {"12125551213"};
  c.iat = 1443208345;
  c.attestation = Attestation::A;
  c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  EXPECT_EQ(to_json(build_header("https://cert.example.org/passport.pem", true)),
            R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/passport.pem"})");
  EXPECT_EQ(to_json(build_claims(c, true)),
            R"({"attest":"A","dest":{"tn":["12125551213"]},"iat":1443208345,"orig":{"tn":"12155551212"},)"
            R"("origid":"123e4567-e89b-12d3-a456-426655440000"})");
  // Without the SHAKEN flag the attestation is left out.
  EXPECT_EQ(to_json(build_claims(c, false)),
            R"({"dest":{"tn":["12125551213"]},"iat":1443208345,"orig":{"tn":"12155551212"}})");
}

TEST(PassportObjects, BuildClaimsSortsDestinationsAndNormalisesUris) {
  Claims c;
  c.orig = "1";
  c.iat = 0;
  c.dest.tn = {"3", "12", "1", "12"};
  c.dest.uri = {"sip:B@X;user=phone", "SIP:a@x", "tel:+1"};
  EXPECT_EQ(to_json(build_claims(c, false)),
            R"({"dest":{"tn":["1","12","12","3"],"uri":["sip:a@x","sip:b@x","tel:+1"]},"iat":0,"orig":{"tn":"1"}})");
}

TEST(PassportObjects, ReadsTheRfc8224ClaimsOnlyWithAnIntegerIat) {
  // RFC 8224's example writes iat as a string, which is not a NumericDate.
  auto decoded = base64url_decode(
      "eyJkZXN0Ijp7InRuIjpbIjEyMTI1NTUxMjEzIl19LCJpYXQiOiIxNDQzMjA4MzQ1Iiwib3JpZyI6eyJ0biI6IjEyMTU1NTUxMjEyIn19");
  ASSERT_TRUE(decoded);
  auto refused = read_claims(*decoded, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "malformed Identity header field: the PASSporT claims");
  const std::string fixed = R"({"dest":{"tn":["12125551213"]},"iat":1443208345,"orig":{"tn":"12155551212"}})";
  auto claims = read_claims(as_bytes(fixed), false);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->orig, "12155551212");
  EXPECT_EQ(claims->dest.tn, std::vector<std::string>{"12125551213"});
  EXPECT_EQ(claims->iat, 1443208345u);
  EXPECT_FALSE(claims->attestation);
}

TEST(PassportObjects, ClaimsRules) {
  const std::string claims_error = "malformed Identity header field: the PASSporT claims";
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "malformed Identity header field: not a JSON object"},
      {"{\"iat\":1", "malformed Identity header field: not a JSON object"},
      {R"({"iat":1.7e9,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":-1,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":18446744073709551616,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"orig":{"tn":"1"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"+1"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":1,"orig":{"uri":"sip:a@b"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1234567890123456"},"dest":{"tn":["2"]}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"},"dest":{}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":[]}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":"2"}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":[2]}})", claims_error},
      {R"({"iat":1,"orig":{"tn":"1"},"dest":{"uri":[1]}})", claims_error},
  };
  for (const auto& [json, text] : cases) {
    auto r = read_claims(as_bytes(json), false);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(error_text(r.error()), text) << json;
  }
  auto max = read_claims(as_bytes(R"({"iat":18446744073709551615,"orig":{"tn":"*#"},"dest":{"uri":["x"]},"z":0})"),
                         false);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->iat, UINT64_MAX);
}

TEST(PassportObjects, ShakenClaims) {
  const std::string base = R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]}})";
  const std::string full = base.substr(0, base.size() - 1) +
                           R"(,"attest":"B","origid":"12AB34CD-56ef-78AB-90cd-EF12ab34CD56"})";
  auto shaken = read_claims(as_bytes(full), true);
  ASSERT_TRUE(shaken);
  EXPECT_EQ(shaken->attestation, Attestation::B);
  EXPECT_EQ(to_string(*shaken->origid), "12ab34cd-56ef-78ab-90cd-ef12ab34cd56");
  auto plain = read_claims(as_bytes(full), false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->attestation);
  EXPECT_FALSE(plain->origid);
  for (const char* extra : {R"(,"attest":"D","origid":"12AB34CD-56ef-78AB-90cd-EF12ab34CD56"})",
                            R"(,"attest":"AB","origid":"12AB34CD-56ef-78AB-90cd-EF12ab34CD56"})",
                            R"(,"origid":"12AB34CD-56ef-78AB-90cd-EF12ab34CD56"})", R"(,"attest":"A"})",
                            R"(,"attest":"A","origid":"12AB34CD56ef78AB90cdEF12ab34CD56"})"}) {
    auto r = read_claims(as_bytes(base.substr(0, base.size() - 1) + extra), true);
    ASSERT_FALSE(r) << extra;
    EXPECT_EQ(error_text(r.error()), "malformed Identity header field: the PASSporT claims");
  }
}

TEST(PassportObjects, HeaderRulesInOrder) {
  const std::string header = "malformed Identity header field: the PASSporT header";
  const std::pair<std::string, std::string> cases[] = {
      {"\"x\"", "malformed Identity header field: not a JSON object"},
      {R"({"a":1,"a":2})", "malformed Identity header field: not a JSON object"},
      {"{}", header},
      {R"({"alg":"ES256"})", header},
      {R"({"typ":"PASSporT","alg":"ES256"})", header},
      {R"({"typ":"passport"})", header},
      {R"({"typ":"passport","alg":1})", header},
      {R"({"typ":"passport","alg":"RS256","crit":["x"]})", "the PASSporT is not signed with ES256"},
      {R"({"typ":"passport","alg":"es256"})", "the PASSporT is not signed with ES256"},
      {R"({"typ":"passport","alg":"ES256","crit":null,"ppt":1})",
       "malformed Identity header field: a critical header parameter"},
      {R"({"typ":"passport","alg":"ES256","ppt":1})", header},
      {R"({"typ":"passport","alg":"ES256","ppt":"div","x5u":"https://x"})", "unsupported PASSporT extension"},
      {R"({"typ":"passport","alg":"ES256","ppt":"shaken"})", header},
      {R"({"typ":"passport","alg":"ES256","x5u":5})", header},
  };
  for (const auto& [json, text] : cases) {
    auto r = read_passport_header(as_bytes(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(error_text(r.error()), text) << json;
  }
  auto shaken = read_passport_header(
      as_bytes(R"( {"x5u":"https://x","ppt":"shaken","alg":"ES256","typ":"passport","other":[1]} )"));
  ASSERT_TRUE(shaken);
  EXPECT_TRUE(shaken->shaken);
  EXPECT_EQ(shaken->x5u, "https://x");
  auto bare = read_passport_header(as_bytes(R"({"typ":"passport","alg":"ES256"})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->shaken);
  EXPECT_FALSE(bare->x5u);
}

}  // namespace
}  // namespace tovrek::identity
