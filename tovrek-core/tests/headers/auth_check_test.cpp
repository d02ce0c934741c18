#include <gtest/gtest.h>

#include <fmt/format.h>

#include "message_fixture.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/header/auth.hpp"

namespace tovrek::core {
namespace {

HeaderError auth_malformed(std::string_view r) { return HeaderError::malformed(r); }

// The challenge of RFC 7616 section 3.9.1.
constexpr std::string_view kRfc7616Challenge =
    "Digest\n"
    "    realm=\"http-auth@example.org\",\n"
    "    qop=\"auth, auth-int\",\n"
    "    algorithm=SHA-256,\n"
    "    nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\",\n"
    "    opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

TEST(AuthHeader, DigestChallengeFromRfc7616) {
  auto h = AuthHeader::parse(kRfc7616Challenge).value();
  EXPECT_EQ(h.scheme, "Digest");
  EXPECT_EQ(auth_param(h.params, "REALM").value(), "\"http-auth@example.org\"");
  EXPECT_EQ(auth_param(h.params, "qop").value(), "\"auth, auth-int\"");
  EXPECT_EQ(auth_param(h.params, "algorithm").value(), "SHA-256");
  EXPECT_FALSE(auth_param(h.params, "stale").has_value());
}

TEST(AuthHeader, BearerChallengesFromRfc6750) {
  // Section 3: a challenge with realm only, and the invalid_token error form.
  EXPECT_TRUE(AuthHeader::parse("Bearer realm=\"example\"").has_value());
  auto h = AuthHeader::parse(
               "Bearer realm=\"example\",\n"
               "                   error=\"invalid_token\",\n"
               "                   error_description=\"The access token expired\"")
               .value();
  EXPECT_EQ(h.scheme, "Bearer");
  EXPECT_EQ(auth_param(h.params, "error").value(), "\"invalid_token\"");
}

TEST(AuthHeader, Refusals) {
  struct Case {
    std::string_view value, reason;
  } cases[] = {
      {"Digest", "auth scheme is not followed by a parameter"},
      {"Digest   ", "auth scheme is not followed by a parameter"},
      {"", "auth scheme is not followed by a parameter"},
      {"Dig/est realm=a", "auth-scheme is a token"},
      {"Digest realm", "auth parameter needs a value"},
      {"Digest realm=a,,nonce=b", "auth parameter needs a value"},
      {"Digest =a", "auth parameter name is a token"},
      {"Digest re alm=a", "auth parameter name is a token"},
      {"Digest realm=a b", "auth parameter value is a token or a quoted string"},
      {"Digest realm=\"a\"b", "auth parameter value is a token or a quoted string"},
      {"Digest realm=\"a", "auth parameter value is a token or a quoted string"},
  };
  for (auto c : cases) EXPECT_EQ(AuthHeader::parse(c.value).error(), auth_malformed(c.reason)) << c.value;
  EXPECT_TRUE(AuthHeader::parse("Digest realm=").has_value());
  EXPECT_TRUE(AuthHeader::parse("Digest realm=\"a,b\", nonce=\"x\\\"y\"").has_value());
}

TEST(AuthParam, OrderAndStops) {
  EXPECT_EQ(auth_param("nonce=\"1\", nonce=\"2\"", "nonce").value(), "\"1\"");
  EXPECT_FALSE(auth_param("realm=a, junk, nonce=b", "nonce").has_value());
  EXPECT_EQ(auth_param("realm=a, junk, nonce=b", "realm").value(), "a");
}

TEST(AuthHeader, DebugFormHidesTheValues) {
  auto h = AuthHeader::parse("Digest username=\"alice\", response=\"6629fae49393a05397450978507c4ef1\"").value();
  std::string text = debug_string(h);
  EXPECT_EQ(text, "AuthHeader { scheme: \"Digest\", params: REDACTED }");
  EXPECT_EQ(text.find("6629fae"), std::string::npos);
}

const std::initializer_list<std::string_view> kGood = {
    "Via: SIP/2.0/UDP pc33.atlanta.example;branch=z9hG4bK776asdhds",
    "Max-Forwards: 70",
    "To: Bob <sip:bob@biloxi.example>",
    "From: Alice <sip:alice@atlanta.example>;tag=1928301774",
    "Call-ID: a84b4c76e66710@pc33.atlanta.example",
    "CSeq: 314159 INVITE",
    "Contact: <sip:alice@pc33.atlanta.example>",
};

RawMessage with(std::vector<std::string> extra, std::vector<std::string_view> drop = {},
                std::string start = "INVITE sip:bob@biloxi.example SIP/2.0") {
  std::string s = start + "\r\n";
  for (auto f : kGood) {
    bool skip = false;
    for (auto d : drop)
      if (f.starts_with(d)) skip = true;
    if (!skip) s += std::string(f) + "\r\n";
  }
  for (auto& e : extra) s += e + "\r\n";
  s += "\r\n";
  std::vector<HeaderSpan> index;
  return RawMessage::to_shared(RawMessage::parse(as_bytes(s), index, true, MessageLimits::defaults()).value());
}

TEST(CheckRequest, AWellFormedRequestPasses) { EXPECT_TRUE(with({}).check_request().has_value()); }

TEST(CheckRequest, NamesTheFieldAtFault) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string_view> drop;
    std::string start;
    FieldError want;
  } cases[] = {
      {{}, {"Via"}, "INVITE sip:bob@b SIP/2.0", {"Via", HeaderError::missing()}},
      {{"Via: SIP/2.0/UDP"}, {}, "INVITE sip:bob@b SIP/2.0", {"Via", auth_malformed("Via has no sent-by")}},
      {{}, {}, "INVITE sip:bob@b?subject=x SIP/2.0", {"Request-URI", auth_malformed("a Request-URI carries no headers")}},
      {{}, {}, "INVITE nocolon SIP/2.0", {"Request-URI", auth_malformed("URI")}},
      {{"Call-ID: 2"}, {}, "INVITE sip:bob@b SIP/2.0", {"Call-ID", HeaderError::unexpected_repeat()}},
      {{}, {"CSeq"}, "INVITE sip:bob@b SIP/2.0", {"CSeq", HeaderError::missing()}},
      {{"CSeq: 1 BYE"}, {"CSeq"}, "INVITE sip:bob@b SIP/2.0",
       {"CSeq", auth_malformed("CSeq names a different method than the start line")}},
      {{"From: <sip:a@b>;tag="}, {"From"}, "INVITE sip:bob@b SIP/2.0", {"From", auth_malformed("a tag is a token")}},
      {{}, {"To"}, "INVITE sip:bob@b SIP/2.0", {"To", HeaderError::missing()}},
      {{"Contact: <sip:a@b>,"}, {"Contact"}, "INVITE sip:bob@b SIP/2.0", {"Contact", auth_malformed("empty address")}},
      {{"Route: sip:p.example;lr"}, {}, "INVITE sip:bob@b SIP/2.0",
       {"Route", auth_malformed("a route entry has to be in angle brackets")}},
      {{"Record-Route: <sip:p.example;lr"}, {}, "INVITE sip:bob@b SIP/2.0",
       {"Record-Route", auth_malformed("name-addr has no closing >")}},
      {{"Authorization: Digest"}, {}, "INVITE sip:bob@b SIP/2.0",
       {"Authorization", auth_malformed("auth scheme is not followed by a parameter")}},
      {{"Proxy-Authorization: Bearer a b"}, {}, "INVITE sip:bob@b SIP/2.0",
       {"Proxy-Authorization", auth_malformed("auth parameter needs a value")}},
      {{"Max-Forwards: 69"}, {}, "INVITE sip:bob@b SIP/2.0", {"Max-Forwards", HeaderError::unexpected_repeat()}},
      {{"Content-Length: 0", "l: 0"}, {}, "INVITE sip:bob@b SIP/2.0",
       {"Content-Length", HeaderError::unexpected_repeat()}},
      {{"Content-Type: text"}, {}, "INVITE sip:bob@b SIP/2.0", {"Content-Type", auth_malformed("media type has no subtype")}},
      {{"Date: yesterday"}, {}, "INVITE sip:bob@b SIP/2.0", {"Date", auth_malformed("Date is too short")}},
  };
  for (auto& c : cases) EXPECT_EQ(with(c.extra, c.drop, c.start).check_request().error(), c.want) << c.start;
}

TEST(CheckRequest, PassesWhatTheCallerDecides) {
  EXPECT_TRUE(with({"Expires: 4294967296"}).check_request().has_value());
  EXPECT_TRUE(with({"Contact: *"}, {"Contact"}).check_request().has_value());
  EXPECT_TRUE(with({"CSeq: 314159 ACK"}, {"CSeq"}, "ACK sip:bob@b SIP/2.0").check_request().has_value());
  EXPECT_EQ(to_string(with({}, {"Via"}).check_request().error()), "Via: header field is absent");
}

TEST(Credentials, TokensAndSharing) {
  EXPECT_TRUE(is_b64token("mF_9.B5f-4.1JqM=="));
  EXPECT_FALSE(is_b64token("a b"));
  EXPECT_FALSE(is_b64token("ab=c"));
  EXPECT_FALSE(is_b64token("=abc"));
  EXPECT_FALSE(is_b64token(""));
  Credentials c(as_bytes("alice"), as_bytes("secret"));
  auto t = c.with_access_token("mF_9.B5f-4.1JqM").value();
  EXPECT_EQ(t.shared_user(), c.shared_user());
  EXPECT_EQ(t.password()->text(), "secret");
  EXPECT_NE(t.password()->data(), c.password()->data());
  EXPECT_EQ(t.access_token()->text(), "mF_9.B5f-4.1JqM");
  auto cleared = t.with_access_token(std::nullopt).value();
  EXPECT_FALSE(cleared.access_token().has_value());
  EXPECT_EQ(cleared.password()->text(), "secret");
  EXPECT_FALSE(c.with_access_token("bad token").has_value());
  auto b = Credentials::bearer("abc==").value();
  EXPECT_TRUE(b.user().empty());
  EXPECT_FALSE(b.password().has_value());
  EXPECT_FALSE(Credentials::bearer("a=b").has_value());
  {
    // Dropping a copy leaves the original's user name intact.
    auto copy = c.with_access_token(std::nullopt).value();
  }
  EXPECT_EQ(as_text(c.user()), "alice");
}

TEST(Credentials, NoTextFormShowsTheSecrets) {
  Credentials c(as_bytes("alice"), as_bytes("hunter2"));
  auto t = c.with_access_token("tok3n").value();
  EXPECT_EQ(fmt::format("{}", t), "REDACTED");
  EXPECT_EQ(fmt::format("{}", *t.password()), "REDACTED");
  EXPECT_EQ(fmt::format("{}", *t.access_token()), "REDACTED");
}

TEST(Credentials, PasswordStorageIsWipedOnDrop) {
  // The password's bytes are zeroed in place before their memory goes back:
  // wiping is observed on a SecretBytes whose storage is kept alive here.
  SecretBytes s(std::string_view("hunter2"));
  const uint8_t* p = s.data();
  s.wipe();
  EXPECT_TRUE(s.empty());
  // Emptying keeps the vector's storage, so the old bytes can be looked at.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p[i], 0) << i;
  std::optional<Credentials> c(std::in_place, as_bytes("alice"), as_bytes("hunter2"));
  std::vector<uint8_t> seen(c->password()->span().begin(), c->password()->span().end());
  EXPECT_EQ(as_text(seen), "hunter2");
  c.reset();  // runs the wiping destructors; under ASan no byte is read after
}

}  // namespace
}  // namespace tovrek::core
