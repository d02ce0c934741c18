#include <gtest/gtest.h>

#include <functional>

#include "../headers/message_fixture.hpp"
#include "../tshark_fixture.hpp"
#include "build_fixture.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

constexpr std::string_view kSdp =
    "v=0\r\no=alice 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string text_of(const RawMessage& m) { return std::string(as_text(m.bytes())); }

// The n-th draw of the token generator under the seed: SHA-256 over the
// seed and the counter, first 16 bytes in hex.
std::string token(uint64_t n) {
  auto seed = seed_bytes();
  Bytes block(seed.begin(), seed.end());
  for (int i = 7; i >= 0; --i) block.push_back(static_cast<uint8_t>(n >> (8 * i)));
  auto d = crypto::sha256(block);
  return hex_lower(ByteSpan(d.data(), 16));
}

RequestTemplate seeded_invite() {
  RequestTemplate t = invite_template();
  t.body("application/sdp", shared(kSdp));
  return t;
}

TEST(BuildRequest, SeededInviteBytes) {
  Endpoint ep = seeded_endpoint();
  auto built = build_request(ep, seeded_invite()).value();
  // Tag, Call-ID and branch are the generator's first three draws, in that order.
  EXPECT_EQ(token(0), "a9d6e500293a88bd38cbe213d07ab71f");
  EXPECT_EQ(token(1), "6061c4386d7a1788ba52e2e8b2ee6fe6");
  EXPECT_EQ(token(2), "7365a07b4571dc929c3629031f2b3b81");
  EXPECT_EQ(text_of(built.message),
            "INVITE sip:bob@b.example SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK7365a07b4571dc929c3629031f2b3b81;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: \"Alice\" <sip:alice@a.example>;tag=a9d6e500293a88bd38cbe213d07ab71f\r\n"
            "To: <sip:bob@b.example>\r\n"
            "Call-ID: 6061c4386d7a1788ba52e2e8b2ee6fe6\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:alice@192.0.2.1:5060>\r\n"
            "Supported: 100rel\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 114\r\n"
            "\r\n" +
                std::string(kSdp));
  EXPECT_EQ(built.hop, (Hop{address(kPeer), std::nullopt, kUdp, Transport::Udp}));
  EXPECT_EQ(ep.pending_transmits(), 0u);  // building queues nothing
}

TEST(BuildRequest, TsharkReadsTheSeededInvite) {
  if (kTshark == nullptr) GTEST_SKIP() << "tshark is not installed";
  Endpoint ep = seeded_endpoint();
  auto built = build_request(ep, seeded_invite()).value();
  auto d = dissect(built.message, "-e sip.Method -e sip.r-uri -e sip.Via.branch -e sip.from.tag -e sip.Call-ID -e sip.CSeq.seq "
                   "-e sip.Max-Forwards -e sip.Content-Length -e sdp.media.port");
  EXPECT_EQ(d.fields,
            "INVITE|sip:bob@b.example|z9hG4bK7365a07b4571dc929c3629031f2b3b81|a9d6e500293a88bd38cbe213d07ab71f|"
            "6061c4386d7a1788ba52e2e8b2ee6fe6|1|70|114|49170\n");
  EXPECT_TRUE(no_expert_items(d.expert)) << d.expert;
}

TEST(BuildRequest, TemplateValuesAreUsedAsGiven) {
  Endpoint ep = seeded_endpoint();
  RequestTemplate t(Method::Tag::Message, uri("sip:bob@b.example"), kUdp, address(kPeer));
  t.to("<sip:bob@b.example>").from("<sip:alice@a.example>;tag=given").cseq(42);
  t.call_id(std::make_shared<const std::string>("call@here"));
  t.max_forwards = 5;
  t.route("<sip:p1.example;lr>").route("<sip:p2.example;lr>");
  t.header(KnownName::Subject, "hi");
  auto m = build_request(ep, t).value().message;
  EXPECT_EQ(text_of(m),
            "MESSAGE sip:bob@b.example SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa9d6e500293a88bd38cbe213d07ab71f;rport\r\n"
            "Route: <sip:p1.example;lr>\r\n"
            "Route: <sip:p2.example;lr>\r\n"
            "Max-Forwards: 5\r\n"
            "From: <sip:alice@a.example>;tag=given\r\n"
            "To: <sip:bob@b.example>\r\n"
            "Call-ID: call@here\r\n"
            "CSeq: 42 MESSAGE\r\n"
            "Subject: hi\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(BuildRequest, CachedCredentialsGoWithTheRequest) {
  Endpoint ep = seeded_endpoint();
  auto challenged = message("REGISTER sip:b.example SIP/2.0",
                            {"Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx", "To: <sip:bob@b.example>",
                             "From: <sip:alice@a.example>;tag=1", "Call-ID: c1", "CSeq: 1 REGISTER"});
  auto challenge = message("SIP/2.0 401 Unauthorized", {"Call-ID: c1", "CSeq: 1 REGISTER",
                                                        R"(WWW-Authenticate: Digest realm="b", nonce="n1", qop="auth")"});
  inside(ep).challenge_cache().insert("sip:bob@b.example").absorb(challenge.view(), challenged.view(), "cn");
  Credentials alice(as_bytes(std::string_view("alice")), as_bytes(std::string_view("pw")));

  RequestTemplate t(Method::Tag::Message, uri("sip:bob@b.example"), kUdp, address(kPeer));
  t.to("<sip:bob@b.example>").from("<sip:alice@a.example>").call_id(std::make_shared<const std::string>("c1"));
  t.header(KnownName::Authorization, "Digest stale");
  auto first = build_request(ep, t, &alice).value().message;
  ASSERT_EQ(first.count(KnownName::Authorization), 1u);
  std::string auth(*first.header(KnownName::Authorization));
  EXPECT_NE(auth.find("realm=\"b\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("nc=00000001"), std::string::npos) << auth;
  EXPECT_EQ(auth.find("stale"), std::string::npos);
  // The nonce count moved on for the next request.
  auto second = build_request(ep, t, &alice).value().message;
  EXPECT_NE(std::string(*second.header(KnownName::Authorization)).find("nc=00000002"), std::string::npos);
  // Without credentials the template's own field goes out.
  EXPECT_EQ(build_request(ep, t)->message.header(KnownName::Authorization), "Digest stale");
}

TEST(BuildRequest, FromTag) {
  struct Case {
    std::string_view from;
    bool drawn;
  } cases[] = {
      {"<sip:alice@a.example>;tag=kept", false},
      {"<sip:alice@a.example>", true},
      {"sip:alice@a.example", true},
      {"<not a name-addr", true},
  };
  for (const Case& c : cases) {
    Endpoint ep = seeded_endpoint();
    RequestTemplate t(Method::Tag::Options, uri("sip:bob@b.example"), kUdp, address(kPeer));
    t.to("<sip:bob@b.example>").from(c.from);
    auto m = build_request(ep, t);
    ASSERT_TRUE(m) << c.from << ": " << to_string(m.error());
    std::string expected = std::string(c.from) + (c.drawn ? ";tag=" + token(0) : "");
    EXPECT_EQ(m->message.header(KnownName::From), expected) << c.from;
  }
}

TEST(BuildRequest, SupportedForInvitesOnly) {
  struct Case {
    Method method;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::vector<std::string> supported;
  } cases[] = {
      {Method::Tag::Invite, {{"Supported", "timer"}, {"k", "100REL"}}, {"timer, 100REL"}},
      {Method::Tag::Invite, {}, {"100rel"}},
      {Method::Tag::Invite, {{"Supported", "timer, replaces"}}, {"timer, replaces, 100rel"}},
      {Method::Tag::Invite, {{"Supported", "timer,\t100Rel "}}, {"timer,\t100Rel"}},
      {Method::Tag::Options, {}, {}},
      {Method::Tag::Options, {{"Supported", "timer"}}, {"timer"}},
  };
  for (const Case& c : cases) {
    Endpoint ep = seeded_endpoint();
    RequestTemplate t(c.method, uri("sip:bob@b.example"), kUdp, address(kPeer));
    t.to("<sip:bob@b.example>").from("<sip:alice@a.example>");
    for (auto& [name, value] : c.fields) t.fields.push_back({std::string(name), std::string(value)});
    auto m = build_request(ep, t).value().message;
    std::vector<std::string> got;
    FieldValues values = m.field_values(KnownName::Supported);
    while (auto v = values.next()) got.emplace_back(*v);
    EXPECT_EQ(got, c.supported) << c.method.as_str() << " " << c.fields.size();
  }
}

TEST(BuildRequest, Refusals) {
  struct Case {
    std::function<void(RequestTemplate&)> change;
    std::string error;
  } cases[] = {
      {[](RequestTemplate& t) { t.to_value.reset(); }, "no To"},
      {[](RequestTemplate& t) { t.from_value.reset(); }, "no From"},
      {[](RequestTemplate& t) { t.method = Method::extension("NOT A TOKEN"); }, "no method"},
      {[](RequestTemplate& t) { t.transport = 99; }, "no such transport"},
      {[](RequestTemplate& t) { t.header(KnownName::Via, "SIP/2.0/UDP x"); },
       "cannot build the request: Via is written here and is not taken by name"},
      {[](RequestTemplate& t) { t.fields.push_back({"content-LENGTH", "5"}); },
       "cannot build the request: Content-Length is written here and is not taken by name"},
      {[](RequestTemplate& t) { t.fields.push_back({"Bad Name", "5"}); },
       "cannot build the request: illegal value: a header field name is a token"},
      {[](RequestTemplate& t) { t.header(KnownName::Subject, "a\r\nb"); },
       "cannot build the request: illegal value: a header value cannot hold CR or LF"},
  };
  for (const Case& c : cases) {
    Endpoint ep = seeded_endpoint();
    RequestTemplate t = invite_template();
    c.change(t);
    auto r = build_request(ep, t);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(to_string(r.error()), c.error);
    EXPECT_EQ(ep.pending_transmits(), 0u);
    EXPECT_EQ(ep.pending_events(), 0u);
  }
}

TEST(BuildRequest, SipsGoesOverTlsOnly) {
  struct Case {
    Method method;
    std::string_view target, to, route, contact;
    bool refused_on_udp;
  } cases[] = {
      {Method::Tag::Register, "sip:b.example", "<sips:alice@b.example>", "", "", true},
      {Method::Tag::Options, "sip:b.example", "<sips:alice@b.example>", "", "", false},
      {Method::Tag::Options, "sips:bob@b.example", "<sip:bob@b.example>", "", "", true},
      {Method::Tag::Options, "sip:bob@b.example", "<sip:bob@b.example>", "<sips:p.example;lr>", "", true},
      {Method::Tag::Options, "sip:bob@b.example", "<sip:bob@b.example>", "", "<sips:alice@192.0.2.1>", true},
      {Method::Tag::Options, "sip:bob@b.example", "<sip:bob@b.example>", "not <parsable", "sips:", false},
  };
  for (const Case& c : cases) {
    for (TransportId id : {kUdp, kTls, kWss}) {
      Endpoint ep = seeded_endpoint();
      inside(ep).insert_transport(kWss, transport(Transport::Wss, "192.0.2.1:443"));
      RequestTemplate t(c.method, uri(c.target), id, address(kPeer));
      t.to(c.to).from("<sip:alice@a.example>");
      if (!c.route.empty()) t.route(c.route);
      if (!c.contact.empty()) t.contact(c.contact);
      auto r = build_request(ep, t);
      bool refused = id == kUdp && c.refused_on_udp;
      ASSERT_EQ(!r, refused) << c.target << " " << c.to << " on " << id;
      if (refused) {
        EXPECT_EQ(to_string(r.error()),
                  "a sips: request goes over TLS only, and the transport it was given is not TLS");
      }
    }
  }
}

// An OPTIONS padded with one field to exactly `size` bytes as first written.
RequestTemplate sized(size_t size, size_t allow = 0) {
  RequestTemplate t(Method::Tag::Options, uri("sip:bob@b.example"), kUdp, address(kPeer));
  t.to("<sip:bob@b.example>").from("<sip:alice@a.example>;tag=1").call_id(std::make_shared<const std::string>("c1"));
  t.header(KnownName::Allow, allow ? std::string(allow, 'A') : std::string("INVITE, ACK, BYE"));
  EndpointConfig never;
  never.compact = CompactMode::Never;
  Endpoint plain = seeded_endpoint(never);
  t.fields.push_back({"X-Pad", ""});
  size_t base = build_request(plain, t).value().message.bytes().size();
  if (size < base) throw std::logic_error("size too small");
  t.fields.back().value = std::string(size - base, 'p');
  return t;
}

size_t reasons(const Endpoint& ep, DecisionReason r) {
  const DiagnosticRecord* rec = ep.decisions().find("c1");
  size_t n = 0;
  if (rec)
    for (const Decision& d : rec->decisions()) n += d.reason == r;
  return n;
}

TEST(BuildRequest, DatagramSizeRule) {
  {
    Endpoint ep = seeded_endpoint();
    auto r = build_request(ep, sized(1300)).value();
    EXPECT_EQ(r.message.bytes().size(), 1300u);
    EXPECT_EQ(r.message.header(KnownName::CallId), "c1");  // full names
    EXPECT_EQ(r.hop.protocol, Transport::Udp);
    EXPECT_EQ(reasons(ep, DecisionReason::TransportSelected), 1u);
    EXPECT_EQ(reasons(ep, DecisionReason::TransportCompactedSize), 0u);
  }
  {
    // Just over: the compact form fits and stays on UDP.
    Endpoint ep = seeded_endpoint();
    auto r = build_request(ep, sized(1301)).value();
    EXPECT_LT(r.message.bytes().size(), 1300u);
    EXPECT_EQ(r.message.header(KnownName::CallId), "c1");
    EXPECT_TRUE(text_of(r.message).find("\r\ni:c1\r\n") != std::string::npos);
    EXPECT_EQ(r.hop.protocol, Transport::Udp);
    EXPECT_EQ(reasons(ep, DecisionReason::TransportCompactedSize), 1u);
  }
  {
    // Still over after compaction, with a TCP transport to the peer: rewritten for it in full form.
    Endpoint ep = seeded_endpoint({}, true);
    auto r = build_request(ep, sized(2000)).value();
    EXPECT_EQ(r.hop, (Hop{address(kPeer), std::nullopt, kTcp, Transport::Tcp}));
    EXPECT_EQ(r.message.bytes().size(), 2001u);  // "TCP 192.0.2.1:40000" is one byte longer
    EXPECT_EQ(r.message.header(KnownName::Via),
              "SIP/2.0/TCP 192.0.2.1:40000;branch=z9hG4bK" + token(0) + ";rport");
    EXPECT_EQ(reasons(ep, DecisionReason::TransportPromotedSize), 1u);
    EXPECT_EQ(ep.pending_events(), 0u);
  }
  {
    // No TCP transport: the host is asked for one and the request fails.
    Endpoint ep = seeded_endpoint();
    auto r = build_request(ep, sized(2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "too large for a datagram and no stream transport is open");
    auto e = ep.poll_event();
    ASSERT_TRUE(e);
    auto* wanted = e->get<endpoint_event::TransportWanted>();
    ASSERT_NE(wanted, nullptr);
    EXPECT_EQ(wanted->protocol, Transport::Tcp);
    EXPECT_EQ(wanted->destination, address(kPeer));
    EXPECT_GT(wanted->request_bytes, 1300u);
    EXPECT_LT(wanted->request_bytes, 2000u);  // the compacted size
    EXPECT_EQ(wanted->limit_bytes, 1300u);
    EXPECT_TRUE(inside(ep).wanted_streams().contains(address(kPeer)));
    EXPECT_EQ(reasons(ep, DecisionReason::TransportRefusedSize), 1u);
    EXPECT_EQ(ep.pending_transmits(), 0u);
  }
}

TEST(BuildRequest, CompactionLeavesAllowOutWhenItMustAndFollowsTheMode) {
  {
    // The compact form is still over the limit, so Allow goes too; then it fits.
    Endpoint ep = seeded_endpoint();
    RequestTemplate t = sized(1400, 250);
    auto r = build_request(ep, t).value();
    EXPECT_EQ(r.hop.protocol, Transport::Udp);
    EXPECT_LE(r.message.bytes().size(), 1300u);
    EXPECT_EQ(r.message.count(KnownName::Allow), 0u);
    EXPECT_EQ(r.message.count(HeaderName::other("X-Pad")), 1u);
  }
  {
    EndpointConfig never;
    never.compact = CompactMode::Never;
    Endpoint ep = seeded_endpoint(never);
    EXPECT_FALSE(build_request(ep, sized(1301)));  // not compacted, no stream
  }
  {
    EndpointConfig always;
    always.compact = CompactMode::Always;
    Endpoint ep = seeded_endpoint(always);
    auto r = build_request(ep, sized(600)).value();
    EXPECT_LT(r.message.bytes().size(), 600u);
    EXPECT_EQ(reasons(ep, DecisionReason::TransportCompactedSize), 0u);  // it was not oversize
    // Not on a stream.
    RequestTemplate tls = sized(600);
    tls.transport = kTls;
    EXPECT_EQ(build_request(ep, tls)->message.bytes().size(), 600u);
  }
}

TEST(BuildRequest, DatagramFallbackAfterStreamsWereRefused) {
  EndpointConfig c;
  c.datagram_without_stream_bytes = 4000;
  c.compact = CompactMode::Never;
  Endpoint ep = seeded_endpoint(c);
  ASSERT_FALSE(build_request(ep, sized(3000)));  // asks for a stream first
  ASSERT_TRUE(ep.poll_event());
  EXPECT_TRUE(ep.streams_refused());
  auto kept = build_request(ep, sized(3000)).value();
  EXPECT_EQ(kept.hop.protocol, Transport::Udp);
  EXPECT_EQ(reasons(ep, DecisionReason::TransportKeptDatagram), 1u);
  EXPECT_FALSE(build_request(ep, sized(5000)));
  auto again = ep.poll_event();
  ASSERT_TRUE(again);
  EXPECT_NE(again->get<endpoint_event::TransportWanted>(), nullptr);
}

}  // namespace
}  // namespace tovrek::core
