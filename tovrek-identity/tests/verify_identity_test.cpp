// The first stage over Identity field values written here field by field,
// the freshness rule and the replay cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "cert_builder.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/verify/freshness.hpp"
#include "tovrek-identity/verify/replay_cache.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"

namespace tovrek::identity {
namespace {

constexpr const char* kInfo = "https://cert.example.org/passport.pem";

std::string b64(std::string_view text) { return base64url_encode(as_bytes(text)); }

Claims verified_claims() {
  Claims c;
  c.orig = "12155551212";
  c.dest.tn = {"12125551213"};
  c.iat = 1443208345;
  return c;
}

class VerifyIdentity : public ::testing::Test {
 protected:
  SigningKey key_ = testing::test_key("passport");
  VerifySettings settings_;
  const std::string header_ = b64(R"({"alg":"ES256","typ":"passport","x5u":"https://cert.example.org/passport.pem"})");
  const std::string claims_ = b64(R"({"dest":{"tn":["12125551213"]},"iat":1443208345,"orig":{"tn":"12155551212"}})");

  std::string signature_over(const std::string& input) const {
    return base64url_encode(key_.sign_message(as_bytes(input))->raw());
  }
  std::string value(const std::string& header, const std::string& params = "", std::string info = kInfo) const {
    return header + "." + claims_ + "." + signature_over(header + "." + claims_) + ";info=<" + info + ">" + params;
  }
  std::string outcome(const std::string& v, const std::optional<Claims>& expected = std::nullopt) const {
    auto r = verify_identity(settings_, v, expected);
    return r ? "ok" : to_string(r.error());
  }
};

TEST_F(VerifyIdentity, FullFormYieldsWhatTheCertificateStageNeeds) {
  const std::string v = value(header_, ";alg=ES256");
  auto p = verify_identity(settings_, v);
  ASSERT_TRUE(p) << to_string(p.error());
  EXPECT_EQ(p->certificate_url, kInfo);
  EXPECT_EQ(p->signing_input, header_ + "." + claims_);
  EXPECT_EQ(p->claims, verified_claims());
  EXPECT_FALSE(p->date);
  EXPECT_EQ(p->settings, settings_);
  EXPECT_TRUE(key_.public_key().verify_message(as_bytes(p->signing_input), p->signature));
  // What sign writes reads back the same way.
  Claims shaken = verified_claims();
  shaken.attestation = Attestation::B;
  shaken.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  auto signed_value = sign(key_, shaken);
  ASSERT_TRUE(signed_value);
  auto q = verify_identity(settings_, *signed_value);
  ASSERT_TRUE(q) << to_string(q.error());
  EXPECT_EQ(q->claims, shaken);
  EXPECT_EQ(q->certificate_url, key_.certificate_url());
}

TEST_F(VerifyIdentity, LengthAndScheme) {
  // Padded with an unknown parameter to exactly 8192 and 8193 bytes.
  std::string v = value(header_) + ";x=";
  const std::string at_limit = v + std::string(8192 - v.size(), 'a');
  EXPECT_EQ(outcome(at_limit), "ok");
  EXPECT_EQ(outcome(at_limit + "a"), "malformed Identity header field: too long");
  // The scheme is compared without regard to case; x5u must then match info exactly.
  EXPECT_EQ(outcome(b64(R"({"alg":"ES256","typ":"passport"})") + "." + claims_ + "." +
                    signature_over("x") + ";info=<HTTPS://cert.example.org/passport.pem>"),
            "ok");
  EXPECT_EQ(outcome(value(header_, "", "ftp://cert.example.org/passport.pem")),
            "bad identity info: info names a scheme this verifier does not fetch from");
  EXPECT_EQ(outcome(value(header_, "", "https://cert.example.org/passport.pem2")), "bad identity info: x5u and info disagree");
  settings_.schemes.clear();
  EXPECT_EQ(outcome(value(header_)), "bad identity info: info names a scheme this verifier does not fetch from");
}

TEST_F(VerifyIdentity, FieldParametersAgainstTheHeader) {
  const std::string sig = signature_over("x");
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      // A field ppt over a header without one.
      {value(header_, ";ppt=shaken"), "malformed Identity header field: ppt disagrees with the PASSporT"},
      // A ppt other than shaken refuses before the header is decoded.
      {"A." + claims_ + "." + sig + ";info=<" + kInfo + ">;ppt=div", "unsupported PASSporT extension"},
      {"A." + claims_ + "." + sig + ";info=<" + kInfo + ">", "malformed Identity header field: not base64url"},
      {header_ + ".A." + sig + ";info=<" + kInfo + ">", "malformed Identity header field: not base64url"},
      {"e30." + claims_ + "." + sig + ";info=<" + kInfo + ">", "malformed Identity header field: the PASSporT header"},
      {value(b64(R"({"alg":"ES384","typ":"passport"})")), "the PASSporT is not signed with ES256"},
      {value(header_, ";alg=es256"), "malformed Identity header field: alg disagrees with the PASSporT"},
      {value(b64(R"({"alg":"ES256","crit":["x"],"typ":"passport"})")),
       "malformed Identity header field: a critical header parameter"},
      {header_ + ".e30." + sig + ";info=<" + kInfo + ">", "malformed Identity header field: the PASSporT claims"},
      {header_ + ".W10." + sig + ";info=<" + kInfo + ">", "malformed Identity header field: not a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.value), c.text) << c.value;
}

TEST_F(VerifyIdentity, ShakenHeaderWithoutFieldParameterVerifies) {
  Claims shaken = verified_claims();
  shaken.attestation = Attestation::A;
  shaken.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  auto passport = sign_passport(key_, shaken);
  ASSERT_TRUE(passport);
  const std::string v = passport->header + "." + passport->claims + "." + passport->signature + ";info=<" +
                        key_.certificate_url() + ">";
  auto p = verify_identity(settings_, v);
  ASSERT_TRUE(p) << to_string(p.error());
  EXPECT_EQ(p->claims, shaken);
}

TEST_F(VerifyIdentity, Signatures) {
  const std::string prefix = header_ + "." + claims_ + ".";
  const std::string info = std::string(";info=<") + kInfo + ">";
  const auto with = [&](const Bytes& raw) { return prefix + base64url_encode(raw) + info; };
  EXPECT_EQ(outcome(with(Bytes(63, 1))), "malformed Identity header field: not an ES256 signature");
  EXPECT_EQ(outcome(with(Bytes(65, 1))), "malformed Identity header field: not an ES256 signature");
  EXPECT_EQ(outcome(prefix + "AAAA*" + info), "malformed Identity header field: syntax");
  EXPECT_EQ(outcome(prefix + "A" + info), "malformed Identity header field: not base64url");
  Bytes zero_r(64, 1);
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_EQ(outcome(with(zero_r)), "the PASSporT signature does not verify");
  // s equal to the group order is out of range; one below it is a scalar.
  Bytes s_order(64, 1);
  const Bytes n = *hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::copy(n.begin(), n.end(), s_order.begin() + 32);
  EXPECT_EQ(outcome(with(s_order)), "the PASSporT signature does not verify");
  s_order.back() -= 1;
  EXPECT_EQ(outcome(with(s_order)), "ok");
}

TEST_F(VerifyIdentity, CompactForms) {
  const std::string sig = signature_over("x");
  const std::string compact = ".." + sig + ";info=<" + kInfo + ">";
  EXPECT_EQ(outcome(compact), "malformed Identity header field: a compact form with nothing to rebuild it from");
  EXPECT_EQ(outcome(compact + ";alg=ES384", verified_claims()), "the PASSporT is not signed with ES256");
  EXPECT_EQ(outcome(compact + ";ppt=shaken", verified_claims()),
            "malformed Identity header field: a compact form with nothing to rebuild it from");
  EXPECT_EQ(outcome(compact + ";ppt=div", verified_claims()), "unsupported PASSporT extension");
  Claims no_dest = verified_claims();
  no_dest.dest = {};
  EXPECT_EQ(outcome(compact, no_dest), "malformed Identity header field: the PASSporT claims");

  // Rebuilt exactly as the signer built them.
  Claims shaken = verified_claims();
  shaken.attestation = Attestation::C;
  shaken.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  auto passport = sign_passport(key_, shaken);
  ASSERT_TRUE(passport);
  auto p = verify_identity(settings_, ".." + passport->signature + ";info=<" + key_.certificate_url() + ">;ppt=shaken",
                           shaken);
  ASSERT_TRUE(p) << to_string(p.error());
  EXPECT_EQ(p->signing_input, passport->signing_input());
  EXPECT_EQ(p->claims, shaken);
  // Without ppt the attestation the caller had is not part of the claims.
  p = verify_identity(settings_, compact, shaken);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->claims, verified_claims());
}

TEST(Freshness, EdgesAtTheAllowedDistance) {
  constexpr uint64_t now = 1'700'000'000;
  struct Case {
    uint64_t iat;
    std::optional<uint64_t> date;
    std::string text;
  } cases[] = {
      {now - 60, std::nullopt, "ok"},
      {now + 60, std::nullopt, "ok"},
      {now - 61, std::nullopt, fmt::format("iat {} is stale at {}", now - 61, now)},
      {now + 61, std::nullopt, fmt::format("iat {} is stale at {}", now + 61, now)},
      {now - 60, now, "ok"},
      {now, now - 61, fmt::format("the Date {} is stale at {}", now - 61, now)},
      {now + 31, now - 30, fmt::format("iat {} is too far from the Date {}", now + 31, now - 30)},
      {now + 30, now - 30, "ok"},
      // The iat check comes first.
      {now - 61, now - 200, fmt::format("iat {} is stale at {}", now - 61, now)},
  };
  for (const Case& c : cases) {
    auto r = check_freshness(c.iat, c.date, now, 60);
    EXPECT_EQ(r ? "ok" : to_string(r.error()), c.text) << c.iat;
  }
  // Distances near the ends of the 64-bit range do not wrap.
  EXPECT_FALSE(check_freshness(UINT64_MAX, std::nullopt, 0, 60));
  EXPECT_TRUE(check_freshness(UINT64_MAX, std::nullopt, UINT64_MAX - 60, 60));
}

ReplayEntry entry(uint64_t iat, uint8_t tag, std::optional<RequestKey> key = std::nullopt) {
  ReplayEntry e;
  e.orig = "12155551212";
  e.dest_tn = {"12125551213"};
  e.signature.fill(tag);
  e.iat = iat;
  e.request_key = std::move(key);
  return e;
}

TEST(ReplayCache, SecondArrivalIsAReplay) {
  ReplayCache cache;
  EXPECT_EQ(cache.bound(), 1024u);
  ASSERT_TRUE(cache.admit(entry(1000, 1, RequestKey{"a\nt\n1", 7}), 60, 1000));
  auto r = cache.admit(entry(1000, 1, RequestKey{"b\nt\n1", 7}), 60, 1010);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the PASSporT of iat 1000 was already verified");
  EXPECT_EQ(r.error().staleness.now, 1010u);
  // Without a request key a second arrival is always a replay.
  EXPECT_FALSE(cache.admit(entry(1000, 1), 60, 1010));
  // Another signature, destination or iat is another PASSporT.
  EXPECT_TRUE(cache.admit(entry(1000, 2), 60, 1010));
  ReplayEntry other_dest = entry(1000, 1);
  other_dest.dest_uri = {"sip:bob@example.com"};
  EXPECT_TRUE(cache.admit(other_dest, 60, 1010));
  EXPECT_TRUE(cache.admit(entry(1001, 1), 60, 1010));
}

TEST(ReplayCache, CopiesOfTheSameRequest) {
  const RequestKey first{"call\ntag\n1", 1};
  ReplayCache cache;
  ASSERT_TRUE(cache.admit(entry(1000, 1, first), 60, 1000));
  // Same key text, another number: admitted, and remembered as well.
  EXPECT_TRUE(cache.admit(entry(1000, 1, RequestKey{first.text, 2}), 60, 1000));
  EXPECT_TRUE(cache.admit(entry(1000, 1, RequestKey{first.text, 3}), 60, 1000));
  // The same number again is a replay.
  EXPECT_FALSE(cache.admit(entry(1000, 1, first), 60, 1000));

  // The first copy matches with another number, but a further one has this
  // number: a replay.
  EXPECT_FALSE(cache.admit(entry(1000, 1, RequestKey{first.text, 2}), 60, 1000));
  // A cached copy without a key makes every later copy a replay.
  ReplayCache keyless;
  ASSERT_TRUE(keyless.admit(entry(1000, 1), 60, 1000));
  EXPECT_FALSE(keyless.admit(entry(1000, 1, first), 60, 1000));
  // Another key text is another request.
  EXPECT_FALSE(cache.admit(entry(1000, 1, RequestKey{"other\ntag\n1", 2}), 60, 1000));
}

TEST(ReplayCache, ExpiryAndBound) {
  ReplayCache cache;
  ASSERT_TRUE(cache.admit(entry(1000, 1), 60, 1000));
  // Kept while iat + freshness is not below now, forgotten once it is.
  EXPECT_FALSE(cache.admit(entry(1000, 1), 60, 1060));
  EXPECT_TRUE(cache.admit(entry(1000, 1), 60, 1061));
  EXPECT_EQ(cache.size(), 1u);
  // iat + freshness saturates instead of wrapping.
  ReplayCache far;
  ASSERT_TRUE(far.admit(entry(UINT64_MAX - 5, 1), 60, 1000));
  EXPECT_FALSE(far.admit(entry(UINT64_MAX - 5, 1), 60, UINT64_MAX));

  ReplayCache two(2);
  ASSERT_TRUE(two.admit(entry(1000, 1), 60, 1000));
  ASSERT_TRUE(two.admit(entry(1000, 2), 60, 1000));
  ASSERT_TRUE(two.admit(entry(1000, 3), 60, 1000));
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(two.admit(entry(1000, 1), 60, 1000));   // the first was evicted
  EXPECT_FALSE(two.admit(entry(1000, 3), 60, 1000));  // the third is still there
  EXPECT_EQ(ReplayCache(0).bound(), 1u);
}

TEST(VerificationFailure, Texts) {
  EXPECT_EQ(to_string(VerificationFailure::NoIdentity), "no Identity header field");
  EXPECT_EQ(to_string(VerificationFailure::CertificateUnavailable), "the certificate could not be fetched");
  EXPECT_EQ(to_string(VerificationFailure::NumberNotCovered), "a certificate with no authority over the calling number");
  EXPECT_EQ(to_string(VerificationFailure::DestMismatch), "a PASSporT signed for another called party");
}

}  // namespace
}  // namespace tovrek::identity
