// Answering 401 and 407: what the user agent hears, the request sent again
// (exact bytes), the nonce count and client nonce across answers, the limits
// on retries, and every refusal of an answer.
#include <gtest/gtest.h>

#include <string>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/endpoint/dialog_request.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

constexpr std::string_view kPassword = "s3cret";  // the test account's secret

Credentials alice() { return Credentials(as_bytes(std::string_view("alice")), as_bytes(kPassword)); }

Hop server_hop() { return Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}; }

RawMessage register_request(std::string_view pad = {}) {
  std::string padding = pad.empty() ? std::string("X-Pad: none") : "X-Pad: " + std::string(pad);
  return message("REGISTER sip:example.org SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKreg1;rport", "Max-Forwards: 70",
                  "Route: <sip:proxy.example.org;lr>", "From: <sip:alice@example.org>;tag=f1",
                  "To: <sip:alice@example.org>", "Call-ID: reg-1", "CSeq: 7 REGISTER",
                  "Contact: <sip:alice@192.0.2.1:5060>", "Expires: 600",
                  "Authorization: Digest username=\"alice\", realm=\"old.example\", nonce=\"x\", "
                  "uri=\"sip:example.org\", response=\"00\"",
                  padding, "Content-Length: 0"});
}

// A response to the request whose top Via carries `branch`.
std::string challenge(int status, std::string_view branch, uint32_t cseq, std::string_view field,
                      std::string_view method = "REGISTER", std::string_view call_id = "reg-1",
                      std::string_view to = "<sip:alice@example.org>;tag=s1") {
  std::string r = "SIP/2.0 " + std::to_string(status) + (status == 401 ? " Unauthorized" : " Proxy Authentication Required");
  r += "\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport=5060\r\n";
  r += "From: <sip:alice@example.org>;tag=f1\r\nTo: " + std::string(to) + "\r\n";
  r += "Call-ID: " + std::string(call_id) + "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\r\n";
  r += std::string(field) + "\r\nContent-Length: 0\r\n\r\n";
  return r;
}

std::string www(std::string_view params) { return "WWW-Authenticate: Digest " + std::string(params); }

std::string md5_hex(std::string_view text) { return hex_digest(DigestAlgorithm::Md5, as_bytes(text)); }

// The parameter's value in a header field value: quoted or bare.
std::string param(std::string_view value, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t at = value.find(", " + key);
  at = at == std::string_view::npos ? value.find(" " + key) : at;
  if (at == std::string_view::npos) return {};
  at = value.find('=', at) + 1;
  if (value[at] == '"') return std::string(value.substr(at + 1, value.find('"', at + 1) - at - 1));
  size_t end = value.find(',', at);
  return std::string(value.substr(at, end == std::string_view::npos ? end : end - at));
}

std::string top_branch(const std::string& request) {
  auto m = RawMessage::from_bytes(Bytes(request.begin(), request.end()));
  return std::string(*via_branch(*m->top_via()));
}

std::string field(const std::string& request, KnownName name) {
  auto m = RawMessage::from_bytes(Bytes(request.begin(), request.end()));
  auto v = m->header(name);
  return v ? std::string(*v) : std::string();
}

bool is_hex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class T>
std::vector<T> events_of(const std::vector<EndpointEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const T* t = e.get<T>()) out.push_back(*t);
  return out;
}

struct Registering {
  Endpoint ep;
  TransactionId sent;
  explicit Registering(const EndpointConfig& config = {}, std::string_view pad = {}) : ep(make_endpoint(config)) {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    sent = *inside(ep).start_request(register_request(pad), server_hop(), at_ms(0));
    drain(ep);
  }
  void in(const std::string& bytes, uint64_t ms = 10) {
    ASSERT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(ms)));
  }
  // Answers the held retry of `id` and gives the one request it queued.
  std::string answer(TransactionId id, TransactionId& next, uint64_t ms = 20) {
    auto r = ep.answer_challenge(id, alice(), at_ms(ms));
    EXPECT_TRUE(r) << to_string(r.error());
    if (!r) return {};
    next = *r;
    auto out = drain(ep);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::string() : text(out.back());
  }
};

TEST(AnswerChallenge, RegisterIsSentAgainWithCredentialsOnANewTransaction) {
  Registering r;
  r.in(challenge(401, "z9hG4bKreg1", 7, www("realm=\"example.org\", nonce=\"n1\", qop=\"auth\", opaque=\"op\"")));
  auto ev = drain_events(r.ep);
  auto responses = events_of<endpoint_event::Response>(ev);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, StatusCode(401));
  auto challenged = events_of<endpoint_event::Challenged>(ev);
  ASSERT_EQ(challenged.size(), 1u);
  EXPECT_EQ(challenged[0].transaction, r.sent);
  EXPECT_EQ(challenged[0].realm, "example.org");
  EXPECT_FALSE(challenged[0].proxy);
  EXPECT_EQ(challenged[0].algorithm, DigestAlgorithm::Md5);
  EXPECT_FALSE(challenged[0].stale);

  auto summary = r.ep.challenge_summary(r.sent);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->realms.size(), 1u);
  EXPECT_EQ(*summary->realms[0], "example.org");
  EXPECT_EQ(summary->server, sa("192.0.2.9:5060"));
  EXPECT_FALSE(summary->proxy);

  TransactionId next;
  const std::string sent = r.answer(r.sent, next);
  EXPECT_EQ(next.kind, TransactionKind::NonInviteClient);
  EXPECT_NE(next, r.sent);
  const std::string branch = top_branch(sent);
  ASSERT_EQ(branch.size(), 39u);
  EXPECT_TRUE(branch.starts_with("z9hG4bK"));
  EXPECT_NE(branch, "z9hG4bKreg1");
  const std::string cnonce = param(field(sent, KnownName::Authorization), "cnonce");
  ASSERT_TRUE(is_hex32(cnonce)) << cnonce;
  const std::string ha1 = md5_hex("alice:example.org:" + std::string(kPassword));
  const std::string ha2 = md5_hex("REGISTER:sip:example.org");
  const std::string response = md5_hex(ha1 + ":n1:00000001:" + cnonce + ":auth:" + ha2);
  EXPECT_EQ(sent,
            "REGISTER sip:example.org SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch + ";rport\r\n"
            "Route: <sip:proxy.example.org;lr>\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@example.org>;tag=f1\r\n"
            "To: <sip:alice@example.org>\r\n"
            "Call-ID: reg-1\r\n"
            "CSeq: 8 REGISTER\r\n"
            "Contact: <sip:alice@192.0.2.1:5060>\r\n"
            "Expires: 600\r\n"
            "X-Pad: none\r\n"
            "Authorization: Digest username=\"alice\", realm=\"example.org\", nonce=\"n1\", uri=\"sip:example.org\", "
            "response=\"" + response + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"" + cnonce +
            "\", opaque=\"op\"\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(sent.find(kPassword) != std::string::npos);
  // The chain moved on: nothing is held for the old transaction.
  EXPECT_FALSE(r.ep.challenge_summary(r.sent));
  EXPECT_EQ(r.ep.answer_challenge(r.sent, alice(), at_ms(30)).error(), AnswerError::of(AnswerError::Kind::NothingHeld));
  const DiagnosticRecord* call = r.ep.decisions().find("reg-1");
  ASSERT_NE(call, nullptr);
  std::vector<std::string> reasons;
  for (const auto& d : call->decisions()) reasons.emplace_back(reason_text(d.reason));
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "auth.challenge.received"), reasons.end());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "auth.challenge.answered"), reasons.end());

  // The cached nonce goes with the next request to the same To URI, counted on.
  RequestTemplate again(Method::Tag::Register, *Uri::parse("sip:example.org"), 1, sa("192.0.2.9:5060"));
  again.to("<sip:alice@example.org>").from("<sip:alice@example.org>");
  ASSERT_TRUE(r.ep.send_request_with(again, alice(), at_ms(40)));
  auto out = drain(r.ep);
  ASSERT_EQ(out.size(), 1u);
  const std::string later = field(text(out[0]), KnownName::Authorization);
  EXPECT_EQ(param(later, "nc"), "00000002");
  EXPECT_EQ(param(later, "cnonce"), cnonce);
}

TEST(AnswerChallenge, StaleNonceIsAnsweredAgainWithTheCountGoingOn) {
  Registering r;
  r.in(challenge(401, "z9hG4bKreg1", 7, www("realm=\"example.org\", nonce=\"n1\", qop=auth")));
  drain_events(r.ep);
  TransactionId second;
  const std::string first = r.answer(r.sent, second);
  const std::string cnonce = param(field(first, KnownName::Authorization), "cnonce");

  r.in(challenge(401, top_branch(first), 8, www("realm=\"example.org\", nonce=\"n1\", qop=auth, stale=TRUE")), 30);
  auto challenged = events_of<endpoint_event::Challenged>(drain_events(r.ep));
  ASSERT_EQ(challenged.size(), 1u);
  EXPECT_TRUE(challenged[0].stale);
  EXPECT_EQ(challenged[0].transaction, second);
  TransactionId third;
  const std::string resent = r.answer(second, third, 40);
  const std::string auth = field(resent, KnownName::Authorization);
  EXPECT_EQ(field(resent, KnownName::CSeq), "9 REGISTER");
  EXPECT_EQ(param(auth, "nc"), "00000002");
  EXPECT_EQ(param(auth, "cnonce"), cnonce);
  EXPECT_NE(top_branch(resent), top_branch(first));

  // A new nonce starts over: count 1 and a new client nonce.
  r.in(challenge(401, top_branch(resent), 9, www("realm=\"example.org\", nonce=\"n2\", qop=auth")), 50);
  drain_events(r.ep);
  TransactionId fourth;
  const std::string fresh = field(r.answer(third, fourth, 60), KnownName::Authorization);
  EXPECT_EQ(param(fresh, "nonce"), "n2");
  EXPECT_EQ(param(fresh, "nc"), "00000001");
  EXPECT_NE(param(fresh, "cnonce"), cnonce);
}

TEST(AnswerChallenge, TheSameNonceRefusedAgainIsGivenUp) {
  Registering r;
  r.in(challenge(401, "z9hG4bKreg1", 7, www("realm=\"example.org\", nonce=\"n1\", qop=auth")));
  drain_events(r.ep);
  TransactionId second;
  const std::string first = r.answer(r.sent, second);
  // The server refuses the very credentials it was given.
  r.in(challenge(401, top_branch(first), 8, www("realm=\"example.org\", nonce=\"n1\", qop=auth")), 30);
  auto ev = drain_events(r.ep);
  EXPECT_EQ(events_of<endpoint_event::Response>(ev).size(), 1u);
  EXPECT_TRUE(events_of<endpoint_event::Challenged>(ev).empty());
  EXPECT_FALSE(r.ep.challenge_summary(second));
  EXPECT_EQ(r.ep.answer_challenge(second, alice(), at_ms(40)).error(), AnswerError::of(AnswerError::Kind::NothingHeld));
  const ChallengeRecord* record = inside(r.ep).challenge_cache().find("sip:alice@example.org");
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->digests().size(), 1u);
  EXPECT_TRUE(record->digests()[0].rejected);
  EXPECT_TRUE(drain(r.ep).empty());
}

TEST(AnswerChallenge, AfterThreeAnswersTheFourthChallengeStands) {
  Registering r;
  r.in(challenge(401, "z9hG4bKreg1", 7, www("realm=\"example.org\", nonce=\"n0\"")));
  drain_events(r.ep);
  TransactionId id = r.sent;
  std::string last;
  for (int i = 1; i <= 3; ++i) {
    TransactionId next;
    last = r.answer(id, next, 20 * i);
    EXPECT_EQ(field(last, KnownName::CSeq), std::to_string(7 + i) + " REGISTER");
    id = next;
    // Refused each time with a new nonce.
    r.in(challenge(401, top_branch(last), 7 + i, www("realm=\"example.org\", nonce=\"n" + std::to_string(i) + "\"")),
         20 * i + 10);
    auto challenged = events_of<endpoint_event::Challenged>(drain_events(r.ep));
    EXPECT_EQ(challenged.size(), i < 3 ? 1u : 0u) << "after answer " << i;
  }
  EXPECT_FALSE(r.ep.challenge_summary(id));
  const ChallengeRecord* record = inside(r.ep).challenge_cache().find("sip:alice@example.org");
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->digests()[0].rejected);
  // Without qop the answer takes the short form.
  const std::string auth = field(last, KnownName::Authorization);
  EXPECT_EQ(param(auth, "qop"), "");
  EXPECT_EQ(param(auth, "nc"), "");
}

TEST(AnswerChallenge, ProxyChallengeInsideADialogTakesTheDialogsNextSequence) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  auto invite = message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                        {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport", "Max-Forwards: 70",
                         "From: <sip:alice@example.org>;tag=f1", "To: <sip:bob@example.org>", "Call-ID: call-1",
                         "CSeq: 1 INVITE", "Contact: <sip:alice@192.0.2.1:5060>", "Content-Length: 0"});
  ASSERT_TRUE(inside(ep).start_invite(invite, server_hop(), at_ms(0)));
  const std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport=5060\r\n"
                         "From: <sip:alice@example.org>;tag=f1\r\nTo: <sip:bob@example.org>;tag=b1\r\n"
                         "Call-ID: call-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.9:5060>\r\n"
                         "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(datagram(ep, 1, ok, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(10)));
  auto established = events_of<endpoint_event::Established>(drain_events(ep));
  ASSERT_EQ(established.size(), 1u);
  const DialogHandle dialog = established[0].dialog;
  ASSERT_TRUE(ep.acknowledge(dialog, nullptr, at_ms(20)));
  drain(ep);

  // A re-INVITE in the dialog, challenged by a proxy.
  auto parts = inside(ep).dialog_mut(dialog)->next_request(Method::Tag::Invite);
  ASSERT_TRUE(parts);
  auto built = write_in_dialog(ep, *parts, server_hop());
  ASSERT_TRUE(built);
  auto reinvite = inside(ep).resend_request(Method::Tag::Invite, built->message, built->hop, dialog, at_ms(30));
  ASSERT_TRUE(reinvite);
  inside(ep).link_dialog(*reinvite, dialog);
  const std::string branch(*via_branch(*built->message.top_via()));
  drain(ep);
  ASSERT_TRUE(datagram(ep, 1,
                       challenge(407, branch, 2, "Proxy-Authenticate: Digest realm=\"proxy.example\", nonce=\"p1\", "
                                                 "algorithm=SHA-256, qop=\"auth\"",
                                 "INVITE", "call-1", "<sip:bob@example.org>;tag=b1"),
                       "192.0.2.9:5060", "192.0.2.1:5060", at_ms(40)));
  auto ev = drain_events(ep);
  EXPECT_EQ(events_of<endpoint_event::ReinviteFailed>(ev).size(), 1u);
  auto challenged = events_of<endpoint_event::Challenged>(ev);
  ASSERT_EQ(challenged.size(), 1u);
  EXPECT_TRUE(challenged[0].proxy);
  EXPECT_EQ(challenged[0].algorithm, DigestAlgorithm::Sha256);
  drain(ep);  // the transaction's own ACK of the 407

  auto answered = ep.answer_challenge(*reinvite, alice(), at_ms(50));
  ASSERT_TRUE(answered) << to_string(answered.error());
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  const std::string sent = text(out[0]);
  EXPECT_EQ(field(sent, KnownName::CSeq), "3 INVITE");
  EXPECT_EQ(field(sent, KnownName::To), "<sip:bob@example.org>;tag=b1");
  EXPECT_EQ(field(sent, KnownName::Authorization), "");
  const std::string proxy_auth = field(sent, KnownName::ProxyAuthorization);
  EXPECT_TRUE(proxy_auth.starts_with("Digest username=\"alice\", realm=\"proxy.example\", nonce=\"p1\"")) << proxy_auth;
  EXPECT_EQ(param(proxy_auth, "response").size(), 64u);
  EXPECT_EQ(inside(ep).dialog_of(*answered), dialog);
  EXPECT_NE(inside(ep).placed_invites().find(InviteClientHandle{answered->index, answered->generation}), nullptr);
  EXPECT_EQ(inside(ep).dialog(dialog)->local_seq, 3u);
}

TEST(AnswerChallenge, RefusalsOfAnAnswer) {
  const std::string www_n1 = www("realm=\"example.org\", nonce=\"n1\", qop=auth");
  {
    // Declined: the space is refused and the retry is gone.
    Registering r;
    r.in(challenge(401, "z9hG4bKreg1", 7, www_n1));
    EXPECT_TRUE(r.ep.decline_challenge(r.sent));
    EXPECT_FALSE(r.ep.decline_challenge(r.sent));
    EXPECT_EQ(r.ep.answer_challenge(r.sent, alice(), at_ms(20)).error(),
              AnswerError::of(AnswerError::Kind::NothingHeld));
    EXPECT_TRUE(inside(r.ep).challenge_cache().find("sip:alice@example.org")->digests()[0].rejected);
    const DiagnosticRecord* rec = r.ep.decisions().find("reg-1");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(reason_text(rec->decisions().back().reason), "auth.challenge.declined");
  }
  {
    // No password for a digest-only challenge: nothing to send, and the retry is gone.
    Registering r;
    r.in(challenge(401, "z9hG4bKreg1", 7, www_n1));
    auto token_only = Credentials::bearer("abc");
    ASSERT_TRUE(token_only);
    auto answered = r.ep.answer_challenge(r.sent, *token_only, at_ms(20));
    EXPECT_EQ(answered.error(), AnswerError::of(AnswerError::Kind::NoCredentials));
    EXPECT_EQ(to_string(answered.error()), "the credentials answer none of the challenges");
    EXPECT_EQ(r.ep.answer_challenge(r.sent, alice(), at_ms(30)).error(),
              AnswerError::of(AnswerError::Kind::NothingHeld));
    EXPECT_TRUE(drain(r.ep).empty());
  }
  {
    // The transport went away.
    Registering r;
    r.in(challenge(401, "z9hG4bKreg1", 7, www_n1));
    ASSERT_TRUE(inside(r.ep).remove_transport(1));
    auto answered = r.ep.answer_challenge(r.sent, alice(), at_ms(20));
    EXPECT_EQ(answered.error(), AnswerError::sending(SendError::unknown_transport()));
    EXPECT_EQ(to_string(answered.error()), "no such transport");
  }
  {
    // A call answered while the calls held at once are at the limit stays held.
    EndpointConfig config;
    config.max_dialogs = 1;
    Endpoint ep = make_endpoint(config);
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    auto invite = [](std::string_view branch, std::string_view call_id) {
      return message("INVITE sip:bob@example.org SIP/2.0",
                     {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport", "Max-Forwards: 70",
                      "From: <sip:alice@example.org>;tag=f1", "To: <sip:bob@example.org>",
                      "Call-ID: " + std::string(call_id), "CSeq: 1 INVITE", "Content-Length: 0"});
    };
    auto first = inside(ep).start_invite(invite("z9hG4bKa", "call-a"), server_hop(), at_ms(0));
    ASSERT_TRUE(first);
    ASSERT_TRUE(datagram(ep, 1,
                         challenge(407, "z9hG4bKa", 1, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"q\"", "INVITE",
                                   "call-a", "<sip:bob@example.org>;tag=x"),
                         "192.0.2.9:5060", "192.0.2.1:5060", at_ms(10)));
    ASSERT_EQ(events_of<endpoint_event::Challenged>(drain_events(ep)).size(), 1u);
    ASSERT_TRUE(inside(ep).start_invite(invite("z9hG4bKb", "call-b"), server_hop(), at_ms(20)));
    ASSERT_TRUE(inside(ep).at_dialog_limit());
    drain(ep);
    auto answered = ep.answer_challenge(*first, alice(), at_ms(30));
    EXPECT_EQ(answered.error(), AnswerError::sending(SendError::limit_reached(1)));
    EXPECT_EQ(to_string(answered.error()), "this end is at its limit on calls held at once (1)");
    EXPECT_TRUE(ep.challenge_summary(*first));
    EXPECT_TRUE(drain(ep).empty());
  }
}

TEST(AnswerChallenge, OversizeRetryWaitsHeldForAStream) {
  EndpointConfig config;
  config.compact = CompactMode::Never;
  Registering r(config, std::string(1250, 'p'));
  r.in(challenge(401, "z9hG4bKreg1", 7, www("realm=\"example.org\", nonce=\"n1\", qop=auth")));
  drain_events(r.ep);
  auto answered = r.ep.answer_challenge(r.sent, alice(), at_ms(20));
  EXPECT_EQ(answered.error(), AnswerError::sending(SendError::needs_stream_transport()));
  EXPECT_EQ(events_of<endpoint_event::TransportWanted>(drain_events(r.ep)).size(), 1u);
  EXPECT_TRUE(r.ep.challenge_summary(r.sent));
  // Once the host has the stream, the same retry goes over it.
  bind(r.ep, 2, Transport::Tcp, "192.0.2.1:40000", "192.0.2.9:5060");
  auto again = r.ep.answer_challenge(r.sent, alice(), at_ms(30));
  ASSERT_TRUE(again) << to_string(again.error());
  auto out = drain(r.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].transport, 2u);
  EXPECT_EQ(out[0].protocol, Transport::Tcp);
  EXPECT_TRUE(field(text(out[0]), KnownName::Via).starts_with("SIP/2.0/TCP 192.0.2.1:40000;branch=z9hG4bK"));
  EXPECT_EQ(param(field(text(out[0]), KnownName::Authorization), "nc"), "00000001");
}

TEST(AnswerChallenge, BearerChallengeIsAnsweredWithTheToken) {
  Registering r;
  r.in(challenge(401, "z9hG4bKreg1", 7,
                 "WWW-Authenticate: Bearer realm=\"example.org\", authz_server=\"https://auth.example/\""));
  auto tokens = events_of<endpoint_event::TokenChallenged>(drain_events(r.ep));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(*tokens[0].challenge.realm, "example.org");
  auto pending = r.ep.pending_token_challenge(r.sent, nullptr);
  ASSERT_TRUE(pending);
  EXPECT_EQ(**pending->authz_server, "https://auth.example/");
  auto with_token = alice().with_access_token("tok-1");
  ASSERT_TRUE(with_token);
  // A token that has not been refused is not reported as needing another.
  EXPECT_FALSE(r.ep.pending_token_challenge(r.sent, &*with_token));
  auto answered = r.ep.answer_challenge(r.sent, *with_token, at_ms(20));
  ASSERT_TRUE(answered);
  auto out = drain(r.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(field(text(out[0]), KnownName::Authorization), "Bearer tok-1");

  // Refused: the same token is reported and never presented again.
  r.in(challenge(401, top_branch(text(out[0])), 8,
                 "WWW-Authenticate: Bearer realm=\"example.org\", error=\"invalid_token\""),
       30);
  drain_events(r.ep);
  auto refused = r.ep.pending_token_challenge(*answered, &*with_token);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->kind, BearerError::Kind::InvalidToken);
  EXPECT_EQ(r.ep.answer_challenge(*answered, *with_token, at_ms(40)).error(),
            AnswerError::of(AnswerError::Kind::NoCredentials));
}

TEST(AnswerChallenge, HeldRetriesAndAttemptsKeepTheNewest32) {
  PendingChallenges pending;
  auto id = [](uint32_t i) { return TransactionId(TransactionKind::NonInviteClient, i, 1); };
  for (uint32_t i = 0; i < 33; ++i) pending.hold(id(i), HeldRetry{{}, server_hop(), register_request(), {}, 0});
  EXPECT_EQ(pending.size(), 32u);
  EXPECT_EQ(pending.find(id(0)), nullptr);
  EXPECT_NE(pending.find(id(1)), nullptr);
  // Holding under a held key replaces it.
  pending.hold(id(5), HeldRetry{{}, server_hop(), register_request(), {}, 2});
  EXPECT_EQ(pending.size(), 32u);
  EXPECT_EQ(pending.take(id(5))->attempts, 2u);
  EXPECT_FALSE(pending.take(id(5)));

  AnswerAttempts attempts;
  for (uint32_t i = 0; i < 33; ++i) attempts.set(id(i), static_cast<uint8_t>(i));
  EXPECT_FALSE(attempts.take(id(0)));
  EXPECT_EQ(attempts.take(id(32)), 32u);
  EXPECT_FALSE(attempts.take(id(32)));
}

}  // namespace
}  // namespace tovrek::core
