// Reading challenges, the challenge cache and the credentials it yields.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-core/endpoint/auth_challenges.hpp"
#include "tovrek-core/tests/headers/message_fixture.hpp"

namespace tovrek::core {
namespace {


std::optional<DigestChallenge> digest(std::string_view value, bool proxy = false) {
  auto field = AuthHeader::parse(value);
  if (!field) return std::nullopt;
  return parse_challenge(*field, proxy);
}

std::optional<BearerChallenge> bearer(std::string_view value) {
  auto field = AuthHeader::parse(value);
  if (!field) return std::nullopt;
  return parse_bearer_challenge(*field, false);
}

RawMessage request_with(std::initializer_list<std::string_view> extra = {}, std::string_view call_id = "call-a") {
  std::vector<std::string> lines = {"Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx", "To: <sip:bob@example.com>",
                                    "From: <sip:alice@example.com>;tag=1", "Call-ID: " + std::string(call_id),
                                    "CSeq: 1 REGISTER"};
  for (auto e : extra) lines.emplace_back(e);
  std::string s = "REGISTER sip:example.com SIP/2.0\r\n";
  for (auto& l : lines) s += l + "\r\n";
  s += "\r\n";
  std::vector<HeaderSpan> index;
  return RawMessage::to_shared(*RawMessage::parse_default(as_bytes(s), index, false));
}

RawMessage response_with(std::string_view status, std::initializer_list<std::string_view> challenges) {
  std::string s = "SIP/2.0 " + std::string(status) + "\r\nCall-ID: call-a\r\nCSeq: 1 REGISTER\r\n";
  for (auto c : challenges) s += std::string(c) + "\r\n";
  s += "\r\n";
  std::vector<HeaderSpan> index;
  return RawMessage::to_shared(*RawMessage::parse_default(as_bytes(s), index, false));
}

Credentials password() { return Credentials(as_bytes(std::string_view("alice")), as_bytes(std::string_view("pw"))); }

TEST(ParseChallenge, AlgorithmsAndQop) {
  auto md5 = digest(R"(Digest realm="r", nonce="n")");
  ASSERT_TRUE(md5);
  EXPECT_EQ(md5->algorithm, DigestAlgorithm::Md5);
  EXPECT_FALSE(md5->qop_auth);
  EXPECT_FALSE(md5->opaque);

  EXPECT_FALSE(digest(R"(Digest realm="r", nonce="n", algorithm=SHA-256)"));  // a newer algorithm needs qop
  EXPECT_FALSE(digest(R"(Digest realm="r", nonce="n", algorithm=MD5-sess)"));
  EXPECT_FALSE(digest(R"(Digest realm="r", nonce="n", algorithm=SHA-1, qop="auth")"));
  EXPECT_FALSE(digest(R"(Digest realm="r", nonce="n", qop="auth-int", algorithm=SHA-256)"));
  auto sha = digest(R"(digest realm="r", nonce="n", algorithm="sha-512-256", qop=" auth-int , AUTH ")");
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->algorithm, DigestAlgorithm::Sha512_256);
  EXPECT_TRUE(sha->qop_auth);
  for (std::string_view q : {R"(qop="auth,auth-int")", "qop=auth", R"(qop=" AUTH ")"})
    EXPECT_TRUE(digest(std::string(R"(Digest realm="r", nonce="n", )") + std::string(q))->qop_auth) << q;
  EXPECT_FALSE(digest(R"(Digest realm="r", nonce="n", qop="auth-int")")->qop_auth);
}

TEST(ParseChallenge, RequiredAndOptionalValues) {
  EXPECT_FALSE(digest(R"(Digest nonce="n")"));
  EXPECT_FALSE(digest(R"(Digest realm="r")"));
  EXPECT_FALSE(digest("Digest realm=\"\xff\", nonce=\"n\""));
  EXPECT_FALSE(digest(R"(Digestx realm="r", nonce="n")"));
  auto c = digest("Digest realm=\"a\\\"b\", nonce=n1, opaque=\"\xff\", stale=TRUE, domain=\"sip:x\"", true);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->realm, "a\"b");
  EXPECT_EQ(*c->nonce, "n1");
  EXPECT_FALSE(c->opaque);  // not UTF-8: absent
  EXPECT_TRUE(c->stale);
  EXPECT_TRUE(c->proxy);
  for (std::string_view s : {"yes", "1", "\"false\""}) {
    EXPECT_FALSE(digest(std::string(R"(Digest realm="r", nonce="n", stale=)") + std::string(s))->stale) << s;
  }
}

TEST(ParseBearerChallenge, Hints) {
  auto b = bearer(R"(Bearer realm="sip", scope="", authz_server="http://as.example", error="INVALID_TOKEN")");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->realm, "sip");
  EXPECT_FALSE(b->scope);
  EXPECT_FALSE(b->authz_server);
  ASSERT_TRUE(b->error);
  EXPECT_EQ(b->error->kind, BearerError::Kind::Other);
  EXPECT_EQ(to_string(*b->error), "INVALID_TOKEN");

  auto c = bearer(R"(bearer scope="a b", authz_server="HTTPS://as.example/t", error=insufficient_scope)");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->realm, "");
  EXPECT_EQ(**c->scope, "a b");
  EXPECT_EQ(**c->authz_server, "HTTPS://as.example/t");
  EXPECT_EQ(c->error->kind, BearerError::Kind::InsufficientScope);
  EXPECT_EQ(**bearer(R"(Bearer authz_server="https://")")->authz_server, "https://");
  EXPECT_FALSE(bearer(R"(Digest realm="r", nonce="n")"));
}

TEST(PresentedCredentials, AuthorizationThenProxyAuthorization) {
  auto req = request_with({R"(Proxy-Authorization: Digest realm="p", nonce="pn", response="x")",
                           R"(Authorization: Digest realm="a", nonce="an")", R"(Authorization: Digest realm="only")",
                           R"(Authorization: Whatever nonce="wn", realm="w")"});
  auto got = presented_credentials(req.view());
  std::vector<PresentedCredentials> want = {{"a", false, "an"}, {"w", false, "wn"}, {"p", true, "pn"}};
  EXPECT_EQ(got, want);
}

TEST(ChallengeRecord, FirstAcceptableDigestOfASpaceWins) {
  auto req = request_with();
  {
    ChallengeRecord r("sip:bob@example.com");
    auto resp = response_with("401 Unauthorized",
                              {R"(WWW-Authenticate: Digest realm="r", nonce="n1", algorithm=SHA-256, qop="auth")",
                               R"(WWW-Authenticate: Digest realm="r", nonce="n2")"});
    EXPECT_FALSE(r.absorb(resp.view(), req.view(), "c1"));
    ASSERT_EQ(r.digests().size(), 1u);
    EXPECT_EQ(r.digests()[0].challenge.algorithm, DigestAlgorithm::Sha256);
  }
  {
    ChallengeRecord r("sip:bob@example.com");
    auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="r", nonce="n2")",
                                                   R"(WWW-Authenticate: Digest realm="r", nonce="n1", algorithm=SHA-256, qop="auth")"});
    r.absorb(resp.view(), req.view(), "c1");
    ASSERT_EQ(r.digests().size(), 1u);
    EXPECT_EQ(r.digests()[0].challenge.algorithm, DigestAlgorithm::Md5);
  }
  {
    ChallengeRecord r("sip:bob@example.com");
    auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="r", nonce="n0", algorithm=FOO)",
                                                   R"(WWW-Authenticate: Digest realm="r", nonce="n2")"});
    r.absorb(resp.view(), req.view(), "c1");
    ASSERT_EQ(r.digests().size(), 1u);
    EXPECT_EQ(*r.digests()[0].challenge.nonce, "n2");
  }
}

TEST(ChallengeRecord, NoAnswerableChallengeGivesUp) {
  ChallengeRecord r("sip:bob@example.com");
  auto req = request_with();
  EXPECT_TRUE(r.absorb(response_with("401 Unauthorized", {}).view(), req.view(), "c"));
  EXPECT_TRUE(r.absorb(response_with("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}).view(), req.view(),
                       "c"));
  EXPECT_TRUE(r.digests().empty());
}

TEST(ChallengeRecord, RepeatedNonceRefusesUnlessStale) {
  ChallengeRecord r("sip:bob@example.com");
  auto first = request_with();
  auto challenge = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="r", nonce="n1", qop=auth)"});
  EXPECT_FALSE(r.absorb(challenge.view(), first.view(), "c1"));
  EXPECT_EQ(*r.digests()[0].cnonce, "c1");

  // The retry carried credentials for n1; a stale answer keeps count and cnonce.
  auto retry = request_with({R"(Authorization: Digest username="alice", realm="r", nonce="n1", response="x")"});
  r.digests()[0].nc = 3;
  auto stale = response_with("401 Unauthorized",
                             {R"(WWW-Authenticate: Digest realm="r", nonce="n1", qop=auth, stale=true)"});
  EXPECT_FALSE(r.absorb(stale.view(), retry.view(), "c2"));
  EXPECT_EQ(r.digests()[0].nc, 3u);
  EXPECT_EQ(*r.digests()[0].cnonce, "c1");
  EXPECT_FALSE(r.digests()[0].rejected);

  // The same nonce without stale: these very credentials were refused.
  EXPECT_TRUE(r.absorb(challenge.view(), retry.view(), "c3"));
  EXPECT_TRUE(r.digests()[0].rejected);
  EXPECT_TRUE(r.authorization_fields(password(), Method::Tag::Register, "sip:example.com", "call-a").fields.empty());

  // A new nonce revives the entry with a fresh cnonce and count.
  auto fresh = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="r", nonce="n2", qop=auth)"});
  EXPECT_FALSE(r.absorb(fresh.view(), retry.view(), "c4"));
  EXPECT_FALSE(r.digests()[0].rejected);
  EXPECT_EQ(r.digests()[0].nc, 0u);
  auto fields = r.authorization_fields(password(), Method::Tag::Register, "sip:example.com", "call-a");
  ASSERT_EQ(fields.fields.size(), 1u);
  EXPECT_NE(fields.fields[0].value.find("nc=00000001, cnonce=\"c4\""), std::string::npos);
}

TEST(ChallengeRecord, ProxyCredentialsStayWithTheirCall) {
  ChallengeRecord r("sip:bob@example.com");
  auto req = request_with();
  auto resp = response_with("407 Proxy Authentication Required",
                            {R"(Proxy-Authenticate: Digest realm="proxy", nonce="pn")",
                             R"(WWW-Authenticate: Digest realm="home", nonce="hn")"});
  r.absorb(resp.view(), req.view(), "c");
  auto same = r.authorization_fields(password(), Method::Tag::Invite, "sip:bob@example.com", "call-a");
  ASSERT_EQ(same.fields.size(), 2u);
  EXPECT_EQ(same.fields[0].name, KnownName::Authorization);
  EXPECT_EQ(same.fields[1].name, KnownName::ProxyAuthorization);
  EXPECT_EQ(*same.used[1].realm, "proxy");
  EXPECT_TRUE(same.used[1].proxy);
  auto other = r.authorization_fields(password(), Method::Tag::Invite, "sip:bob@example.com", "call-b");
  ASSERT_EQ(other.fields.size(), 1u);
  EXPECT_EQ(other.fields[0].name, KnownName::Authorization);
}

TEST(ChallengeRecord, BearerWinsOverDigestForItsSpaceWhenATokenIsSet) {
  ChallengeRecord r("sip:bob@example.com");
  auto req = request_with();
  auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="sip", nonce="n")",
                                                 R"(WWW-Authenticate: Bearer realm="sip")"});
  EXPECT_FALSE(r.absorb(resp.view(), req.view(), "c"));
  auto with_token = password().with_access_token("tok-1");
  auto f = r.authorization_fields(*with_token, Method::Tag::Register, "sip:example.com", "call-a");
  ASSERT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.fields[0].value, "Bearer tok-1");
  EXPECT_TRUE(f.used.empty());
  auto g = r.authorization_fields(password(), Method::Tag::Register, "sip:example.com", "call-a");
  ASSERT_EQ(g.fields.size(), 1u);
  EXPECT_EQ(g.fields[0].value.rfind("Digest ", 0), 0u);
}

TEST(ChallengeRecord, RefusedTokenIsNotPresentedAgain) {
  ChallengeRecord r("sip:bob@example.com");
  auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Bearer realm="sip", error="invalid_token")"});
  auto sent = request_with({"Authorization:  Bearer\ttok-1 "});
  EXPECT_FALSE(r.absorb(resp.view(), sent.view(), "c"));  // a Bearer challenge never gives up
  ASSERT_EQ(r.bearers().size(), 1u);
  EXPECT_TRUE(r.bearers()[0].token_presented);
  auto same = Credentials::bearer("tok-1");
  EXPECT_TRUE(r.authorization_fields(*same, Method::Tag::Register, "sip:example.com", "call-a").fields.empty());
  auto other = Credentials::bearer("tok-2");
  EXPECT_EQ(r.authorization_fields(*other, Method::Tag::Register, "sip:example.com", "call-a").fields.size(), 1u);
}

TEST(ChallengeRecord, RejectMarksTheSpacesOfTheResponse) {
  ChallengeRecord r("sip:bob@example.com");
  auto req = request_with();
  auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="a", nonce="n")",
                                                 R"(WWW-Authenticate: Digest realm="b", nonce="n")",
                                                 R"(WWW-Authenticate: Bearer realm="b")"});
  r.absorb(resp.view(), req.view(), "c");
  r.reject(response_with("401 Unauthorized", {R"(WWW-Authenticate: Bearer realm="b")"}).view());
  EXPECT_FALSE(r.digests()[0].rejected);
  EXPECT_TRUE(r.digests()[1].rejected);
  EXPECT_TRUE(r.bearers()[0].rejected);
  // A new Bearer challenge of the space revives its entry.
  r.absorb(response_with("401 Unauthorized", {R"(WWW-Authenticate: Bearer realm="b")"}).view(), req.view(), "c");
  EXPECT_FALSE(r.bearers()[0].rejected);
}

TEST(ChallengeCache, CountsAndEvicts) {
  ChallengeCache cache;
  auto req = request_with();
  auto resp = response_with("401 Unauthorized", {R"(WWW-Authenticate: Digest realm="r", nonce="n", qop=auth)"});
  cache.insert("sip:first@example.com").absorb(resp.view(), req.view(), "c");
  auto fields = cache.find("sip:first@example.com")
                    ->authorization_fields(password(), Method::Tag::Register, "sip:example.com", "call-a");
  cache.count_nonces("sip:first@example.com", fields.used);
  cache.count_nonces("sip:first@example.com", fields.used);
  EXPECT_EQ(cache.find("sip:first@example.com")->digests()[0].nc, 2u);
  auto next = cache.find("sip:first@example.com")
                  ->authorization_fields(password(), Method::Tag::Register, "sip:example.com", "call-a");
  EXPECT_NE(next.fields[0].value.find("nc=00000003"), std::string::npos);

  for (int i = 1; i < 32; ++i) cache.insert("sip:u" + std::to_string(i) + "@example.com");
  EXPECT_NE(cache.find("sip:first@example.com"), nullptr);
  cache.insert("sip:u32@example.com");
  EXPECT_EQ(cache.find("sip:first@example.com"), nullptr);
  EXPECT_EQ(cache.records().size(), 32u);
  EXPECT_EQ(cache.records().front().to_uri(), "sip:u1@example.com");
}

}  // namespace
}  // namespace tovrek::core
