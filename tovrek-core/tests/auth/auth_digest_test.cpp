// Digest responses against the published examples of RFC 7616 and RFC 2617,
// the -sess forms and SHA-512-256 against the formulas evaluated on their
// own, and the layout of the Authorization value.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-base/hex.hpp"
#include "tovrek-core/auth/digest.hpp"

namespace tovrek::core {
namespace {

DigestChallenge challenge(std::string realm, std::string nonce, DigestAlgorithm alg, bool qop,
                          std::optional<std::string> opaque = std::nullopt) {
  DigestChallenge c;
  c.realm = shared_text(realm);
  c.nonce = shared_text(nonce);
  c.algorithm = alg;
  c.qop_auth = qop;
  if (opaque) c.opaque = shared_text(*opaque);
  return c;
}

Credentials creds(std::string_view user, std::string_view password) {
  return Credentials(as_bytes(user), as_bytes(password));
}

std::string response_of(const std::string& value) {
  auto at = value.find("response=\"");
  if (at == std::string::npos) return {};
  at += 10;
  return value.substr(at, value.find('"', at) - at);
}

constexpr std::string_view kNonce7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr std::string_view kCnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr std::string_view kOpaque7616 = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

TEST(DigestAuthorization, Rfc7616Section391Sha256AndMd5) {
  auto get = Method::extension("GET");
  auto c = creds("Mufasa", "Circle of Life");
  auto sha = build_authorization(challenge("http-auth@example.org", std::string(kNonce7616), DigestAlgorithm::Sha256,
                                           true, std::string(kOpaque7616)),
                                 c, get, "/dir/index.html", 1, kCnonce7616);
  ASSERT_TRUE(sha);
  EXPECT_EQ(*sha,
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
            "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", "
            "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", algorithm=SHA-256, "
            "qop=auth, nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  auto md5 = build_authorization(challenge("http-auth@example.org", std::string(kNonce7616), DigestAlgorithm::Md5,
                                           true, std::string(kOpaque7616)),
                                 c, get, "/dir/index.html", 1, kCnonce7616);
  EXPECT_EQ(response_of(*md5), "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(DigestAuthorization, Rfc2617Section35) {
  auto v = build_authorization(challenge("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                                         DigestAlgorithm::Md5, true, "5ccc069c403ebaf9f0171e9517f40e41"),
                               creds("Mufasa", "Circle Of Life"), Method::extension("GET"), "/dir/index.html", 1,
                               "0a4f113b");
  EXPECT_EQ(*v,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, "
            "nc=00000001, cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(DigestAuthorization, WithoutQopIsTheShortFormAndIgnoresTheClientNonce) {
  // The RFC 2069 example, the form RFC 2617 keeps for challenges without qop.
  auto c = challenge("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", DigestAlgorithm::Md5, false,
                     "5ccc069c403ebaf9f0171e9517f40e41");
  auto a = build_authorization(c, creds("Mufasa", "CircleOfLife"), Method::extension("GET"), "/dir/index.html", 7,
                               "unused");
  auto b = build_authorization(c, creds("Mufasa", "CircleOfLife"), Method::extension("GET"), "/dir/index.html", 1,
                               "other");
  EXPECT_EQ(*a,
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"1949323746fe6a43ef61f9606e7febea\", algorithm=MD5, "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  EXPECT_EQ(*a, *b);
}

TEST(DigestAuthorization, SessionAlgorithmsAndSha512_256) {
  // Expected values: the RFC 7616 formulas evaluated independently over the
  // section 3.9.1 inputs (and 3.9.2's for SHA-512-256, whose printed response
  // is known to be wrong, RFC erratum 4897).
  struct Case {
    DigestAlgorithm alg;
    std::string_view response;
  } cases[] = {
      {DigestAlgorithm::Md5Sess, "e783283f46242139c486a698fec7211d"},
      {DigestAlgorithm::Sha256Sess, "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
      {DigestAlgorithm::Sha512_256Sess, "3f2a34f923c38b0fb26dce2fdfc2ce326c23cecf86fbb1444f3e51fbbc2cb92e"},
  };
  for (const auto& c : cases) {
    auto v = build_authorization(challenge("http-auth@example.org", std::string(kNonce7616), c.alg, true),
                                 creds("Mufasa", "Circle of Life"), Method::extension("GET"), "/dir/index.html", 1,
                                 kCnonce7616);
    EXPECT_EQ(response_of(*v), c.response) << to_string(c.alg);
    EXPECT_NE(v->find("algorithm=" + to_string(c.alg) + ","), std::string::npos);
    // The client nonce goes into the value once.
    EXPECT_EQ(v->find(kCnonce7616), v->rfind(kCnonce7616));
  }
  auto jason = build_authorization(
      challenge("api@example.org", "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK", DigestAlgorithm::Sha512_256, true),
      creds("J\xC3\xA4s\xC3\xB8n Doe", "Secret, or not?"), Method::extension("GET"), "/doc/index.html", 1,
      "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v");
  EXPECT_EQ(response_of(*jason), "93308f41873a77f41ea3d87886878276f1a92271362e72275c3d3a38cf9f5fd6");
  // The user name goes out with exactly the bytes that entered A1.
  EXPECT_EQ(jason->substr(0, 29), "Digest username=\"J\xC3\xA4s\xC3\xB8n Doe\"");
}

TEST(DigestAuthorization, NoPasswordNoValue) {
  auto bearer = Credentials::bearer("abc");
  ASSERT_TRUE(bearer);
  EXPECT_FALSE(build_authorization(challenge("r", "n", DigestAlgorithm::Sha256, true), *bearer, Method::Tag::Register,
                                   "sip:r", 1, "c"));
}

TEST(DigestAuthorization, QuotesAndBackslashesAreEscapedButHashedRaw) {
  auto c = challenge("re\"alm", "no\\nce", DigestAlgorithm::Md5, false, "op\"a");
  auto v = build_authorization(c, creds("us\\er", "pw"), Method::Tag::Register, "sip:example.com", 1, "x");
  const std::string expected_response = hex_digest(
      DigestAlgorithm::Md5,
      as_bytes(hex_digest(DigestAlgorithm::Md5, as_bytes(std::string_view("us\\er:re\"alm:pw"))) + ":no\\nce:" +
               hex_digest(DigestAlgorithm::Md5, as_bytes(std::string_view("REGISTER:sip:example.com")))));
  EXPECT_EQ(*v, "Digest username=\"us\\\\er\", realm=\"re\\\"alm\", nonce=\"no\\\\nce\", uri=\"sip:example.com\", "
                "response=\"" + expected_response + "\", algorithm=MD5, opaque=\"op\\\"a\"");
}

TEST(DigestAuthorization, NonceCountIsEightHexDigits) {
  auto c = challenge("r", "n", DigestAlgorithm::Sha512_256, true);
  auto pw = creds("u", "p");
  auto one = build_authorization(c, pw, Method::Tag::Invite, "sip:x", 1, "c");
  auto max = build_authorization(c, pw, Method::Tag::Invite, "sip:x", 4294967295u, "c");
  EXPECT_NE(one->find(", nc=00000001, "), std::string::npos);
  EXPECT_NE(max->find(", nc=ffffffff, "), std::string::npos);
  EXPECT_EQ(response_of(*one).size(), 64u);
  auto md5 = build_authorization(challenge("r", "n", DigestAlgorithm::Md5, false), pw, Method::Tag::Invite, "sip:x",
                                 1, "c");
  EXPECT_EQ(response_of(*md5).size(), 32u);
}

TEST(DigestAlgorithm, Tokens) {
  EXPECT_EQ(digest_algorithm_from_token("sha-512-256-SESS"), DigestAlgorithm::Sha512_256Sess);
  EXPECT_EQ(digest_algorithm_from_token("md5"), DigestAlgorithm::Md5);
  EXPECT_EQ(digest_algorithm_from_token("SHA-256"), DigestAlgorithm::Sha256);
  EXPECT_FALSE(digest_algorithm_from_token(" MD5"));
  EXPECT_FALSE(digest_algorithm_from_token("SHA-512"));
  EXPECT_FALSE(digest_algorithm_from_token(""));
  EXPECT_EQ(digest_algorithm_token(DigestAlgorithm::Md5Sess), "MD5-sess");
}

TEST(DigestHashes, KnownAnswers) {
  auto abc = as_bytes(std::string_view("abc"));
  EXPECT_EQ(hex_lower(md5_digest(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_lower(sha256_digest(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha512_256_digest(abc)), "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
  EXPECT_EQ(hex_digest(DigestAlgorithm::Sha512_256Sess, abc),
            "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

TEST(DigestHelpers, JoinColonsAndQuotedParams) {
  auto j = join_colons({as_bytes(std::string_view("a")), as_bytes(std::string_view("")),
                        as_bytes(std::string_view("bc"))});
  EXPECT_EQ(j.text(), "a::bc");
  std::string out;
  push_quoted_param(out, "realm", "a\"b\\c\xC3\xA9");
  EXPECT_EQ(out, "realm=\"a\\\"b\\\\c\xC3\xA9\"");
  EXPECT_TRUE(shared_text_from_utf8("ok\xC3\xA9"));
  EXPECT_FALSE(shared_text_from_utf8("bad\xC3"));
}

TEST(B64Token, Rfc6750Grammar) {
  for (std::string_view ok : {"abc", "aZ09-._~+/", "abc==", "A"}) {
    EXPECT_TRUE(is_b64token(ok)) << ok;
    EXPECT_EQ(parse_b64token(ok), std::string(ok));
  }
  for (std::string_view bad : {"", "=", "=abc", "ab=c", "ab c", "ab\t"}) {
    EXPECT_FALSE(is_b64token(bad)) << bad;
    EXPECT_FALSE(parse_b64token(bad));
  }
}

}  // namespace
}  // namespace tovrek::core
