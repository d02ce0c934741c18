// Placing a call through the agent beside the endpoint sending the same
// finished INVITE template: the ratio of the two is what the call usage's
// checks, record and template writing cost on top of the transaction.
// And a placed call's 180, 200 and end beside 1 and 10 000 other live
// calls: the two should cost the same, since nothing looks through every
// call. A received INVITE with caller identity, Diversion and History-Info
// accepted as a call beside parsing it alone; and a received INVITE whose
// Replaces is matched beside 1 and 10 000 rung calls: the two should cost
// the same, since only the calls of the named dialog are looked at.
// A received INVITE whose PASSporT is verified, from the datagram to the
// call offered once its chain arrives, beside the certificate stage alone:
// the ratio is what the call usage adds around the verifier.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "testing/agent_internals.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/tests/cert_builder.hpp"
#include "tovrek-identity/verify/certificate_stage.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"

namespace {

using namespace tovrek;
using tovrek::ua::testing::AgentInternals;

// The one local address bound in each agent. The INVITEs sent go to kBenchFar, and the datagrams
// received come from it.
const SocketAddress kBenchLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kBenchFar = *SocketAddress::parse("192.0.2.9:5080");
// The sending benchmarks never move on from this instant, so no time passes for their transactions
// however many iterations run. The receiving ones that go through admission count forward from it
// with admitted_at.
constexpr Instant kBenchStart = Instant::from_millis(1000);
// Records and transactions pile up within a batch; a fresh stack follows,
// outside the timing.
constexpr int kBatch = 1000;

const std::string kBenchSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// A batch leaves up to 1000 calls in one agent, none of them ended. The limit of 1001 keeps the
// dialog limit from refusing the last ones.
core::EndpointConfig roomy_config() {
  core::EndpointConfig config;
  config.max_dialogs = kBatch + 1;
  return config;
}

// Fixed entropy gives each new agent the same starting seed. Transport 1 must be bound before
// anything is sent or received, since the account, the finished template and the datagrams all
// name it by that number.
ua::Agent bench_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 13;
  ua::Agent a = std::move(*ua::Agent::create(roomy_config(), ByteSpan(entropy.data(), entropy.size())));
  (void)a.receive(core::transport_input::Bound{kBenchLocal, std::nullopt, 1, core::Transport::Udp}, kBenchStart);
  return a;
}

ua::AccountConfig bench_account() {
  ua::AccountConfig acc(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.1:5060"));
  acc.display_name = "Alice";
  acc.destination = kBenchFar;
  acc.transport = 1;
  return acc;
}

// Called inside the timed part of agent_send_invite, so copying the SDP and building the header
// list count toward the agent's time. The endpoint's template is built once, before its loop.
ua::CallRequest bench_request() {
  ua::CallRequest r(*core::Uri::parse("sip:bob@example.com"));
  r.sdp = std::make_shared<const std::string>(kBenchSdp);
  r.headers = {{"Subject", "bench"}};
  return r;
}

// The template the agent writes for bench_request, finished by hand.
core::RequestTemplate finished_template() {
  core::RequestTemplate t(core::Method(core::Method::Tag::Invite), *core::Uri::parse("sip:bob@example.com"), 1,
                          kBenchFar);
  t.to("<sip:bob@example.com>").from("\"Alice\" <sip:alice@example.com>").contact("<sip:alice@192.0.2.1:5060>");
  t.header(core::KnownName::Allow, "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO");
  // The template is sent unchanged each time, so all INVITEs of endpoint_send_invite carry this
  // Call-ID and CSeq 1. The length of 32 characters is part of what keeps the message comparable
  // to the agent's.
  t.cseq(1).call_id(std::make_shared<const std::string>("0123456789abcdef0123456789abcdef"));
  t.header(core::KnownName::Supported, "timer, replaces");
  t.header(core::KnownName::SessionExpires, "1800");
  t.body("application/sdp", std::make_shared<const Bytes>(kBenchSdp.begin(), kBenchSdp.end()));
  t.header(core::KnownName::Subject, "bench");
  return t;
}

void agent_send_invite(benchmark::State& state) {
  std::optional<ua::Agent> a;
  ua::AccountId account = 0;
  // Starting at a full batch makes the first iteration build the agent, so there is no separate
  // setup before the loop.
  int sent = kBatch;
  for (auto _ : state) {
    if (sent == kBatch) {
      state.PauseTiming();
      a.emplace(bench_agent());
      // The account id belongs to the agent that gave it out, so it has to be fetched again
      // whenever the agent is replaced.
      account = a->add_account(bench_account());
      sent = 0;
      state.ResumeTiming();
    }
    auto call = a->call_commands().send_invite(account, bench_request(), kBenchStart);
    if (!call) state.SkipWithError("send_invite refused");
    benchmark::DoNotOptimize(call);
    // Draining is timed here and in endpoint_send_invite alike, so it adds the same kind of work
    // to both sides of the ratio and keeps output from piling up.
    while (a->poll_transmit()) {
    }
    ++sent;
  }
}

void endpoint_send_invite(benchmark::State& state) {
  std::optional<ua::Agent> a;
  const core::RequestTemplate t = finished_template();
  int sent = kBatch;
  for (auto _ : state) {
    if (sent == kBatch) {
      state.PauseTiming();
      a.emplace(bench_agent());
      sent = 0;
      state.ResumeTiming();
    }
    // Goes straight to the endpoint of an agent with no account. The agent is built the same way
    // as in agent_send_invite, which leaves the call usage as the difference between the two.
    auto invite = a->endpoint().send_invite(t, kBenchStart);
    if (!invite) state.SkipWithError("the endpoint refused");
    benchmark::DoNotOptimize(invite);
    while (a->poll_transmit()) {
    }
    ++sent;
  }
}

// The value of the header line `name` of a message text.
std::string bench_field(const std::string& message, std::string_view name) {
  // The leading line break ties the match to the start of a line, so "To" is not found in the
  // middle of another header's value. The search is case-sensitive, takes the first match and
  // gives an empty string when there is none.
  const std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = message.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  return message.substr(start, message.find("\r\n", start) - start);
}

// The far end's answer to the INVITE, on the dialog of tag "b1".
std::string bench_reply(const std::string& invite, std::string_view status, bool body) {
  // Via, From, Call-ID and CSeq are echoed as sent, since the response is matched to its INVITE by
  // them. Both the 180 and the 200 add the same To tag, which keeps them on one dialog.
  std::string out = "SIP/2.0 " + std::string(status) + "\r\nVia: " + bench_field(invite, "Via") +
                    "\r\nFrom: " + bench_field(invite, "From") + "\r\nTo: " + bench_field(invite, "To") +
                    ";tag=b1\r\nCall-ID: " + bench_field(invite, "Call-ID") + "\r\nCSeq: " +
                    bench_field(invite, "CSeq") + "\r\nContact: <sip:bob@192.0.2.9:5080>\r\n";
  if (body) out += "Content-Type: application/sdp\r\n";
  // The length follows the body flag: 0 for the ringing reply, the size of kBenchSdp for the
  // answer. The blank line after it ends the headers in both cases.
  out += "Content-Length: " + std::to_string(body ? kBenchSdp.size() : 0) + "\r\n\r\n";
  if (body) out += kBenchSdp;
  return out;
}

// The INVITE the agent handed out last, the rest drained.
std::string drain_invite(ua::Agent& a) {
  std::string invite;
  while (auto m = a.poll_transmit()) {
    // The text is copied because the message is gone at the next turn of the loop. A later INVITE
    // replaces an earlier one, and the result stays empty if none was waiting.
    std::string text(as_text(ByteSpan(*m->bytes)));
    if (text.starts_with("INVITE ")) invite = std::move(text);
  }
  return invite;
}

void deliver(ua::Agent& a, const std::string& text) {
  (void)a.receive(core::transport_input::Datagram{kBenchFar, kBenchLocal, as_bytes(text), 1}, kBenchStart);
}

void call_answer_and_end(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 17;
  core::EndpointConfig config;
  // Far above the 10 000 live calls plus the one being measured, which roomy_config's 1001 would
  // not hold.
  config.max_dialogs = uint64_t{1} << 40;
  ua::Agent a = std::move(*ua::Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
  (void)a.receive(core::transport_input::Bound{kBenchLocal, std::nullopt, 1, core::Transport::Udp}, kBenchStart);
  ua::AccountId account = a.add_account(bench_account());
  // These calls are sent and never answered, so they stay live beside the measured one. Draining
  // after each keeps their INVITEs from being mistaken for the measured call's later.
  for (int i = 0; i < live; ++i) {
    if (!a.call_commands().send_invite(account, bench_request(), kBenchStart))
      return state.SkipWithError("send_invite refused");
    (void)drain_invite(a);
  }
  while (a.pop_event()) {
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto call = a.call_commands().send_invite(account, bench_request(), kBenchStart);
    if (!call) return state.SkipWithError("send_invite refused");
    // The replies have to quote this INVITE's own headers, so they can only be built after it is
    // sent. That is done with the clock stopped, leaving delivery and ending in the measurement.
    const std::string invite = drain_invite(a);
    const std::string ringing = bench_reply(invite, "180 Ringing", false);
    const std::string answer = bench_reply(invite, "200 OK", true);
    state.ResumeTiming();
    deliver(a, ringing);
    deliver(a, answer);
    // Looked up before end_call, while the call can still be asked for its dialog. The handle is
    // needed afterwards to end that dialog in the endpoint.
    std::optional<core::DialogHandle> dialog = AgentInternals::calls(a).call_dialog(*call);
    ua::UsageContext ctx = a.context();
    AgentInternals::calls(a).end_call(ctx, *call, ua::CallEndReason::LocalHangup, std::nullopt, std::nullopt,
                                      kBenchStart);
    state.PauseTiming();
    // Ends the dialog left in the endpoint and empties both queues, untimed, so the next iteration
    // again starts with just the `live` other calls.
    if (dialog) a.endpoint().end_dialog(*dialog);
    a.drive(kBenchStart);
    while (a.poll_transmit()) {
    }
    while (a.pop_event()) {
    }
    state.ResumeTiming();
  }
}

const std::string kIdentityInvite =
    "INVITE sip:alice@192.0.2.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-id1\r\n"
    "Max-Forwards: 70\r\nFrom: \"Carol\" <sip:carol@example.com>;tag=c1\r\nTo: <sip:alice@example.com>\r\n"
    "Call-ID: identity-1\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.9:5080>\r\n"
    "P-Asserted-Identity: \"Carol\" <sip:+15551234567;verstat=TN-Validation-Passed@example.com;user=phone>\r\n"
    "Privacy: id\r\nDiversion: <sip:bob@example.com>;reason=user-busy;counter=1;privacy=off\r\n"
    "History-Info: <sip:bob@example.com?Reason=SIP%3Bcause%3D486>;index=1, <sip:alice@example.com>;index=1.1;rc=1\r\n"
    "Supported: timer, 100rel\r\nSession-Expires: 1800\r\nContent-Type: application/sdp\r\n"
    "Content-Length: " + std::to_string(kBenchSdp.size()) + "\r\n\r\n" + kBenchSdp;

// Copies the text into new bytes on every call, and both identity benchmarks pay for that copy.
// The result is used without a check, so the text must be a message that parses.
core::RawMessage bench_parse(const std::string& text) {
  return std::move(*core::RawMessage::from_bytes(Bytes(text.begin(), text.end())));
}

void parse_identity_invite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_parse(kIdentityInvite));
}

void accept_identity_invite(benchmark::State& state) {
  std::optional<ua::Agent> a;
  int accepted = kBatch;
  for (auto _ : state) {
    if (accepted == kBatch) {
      state.PauseTiming();
      a.emplace(bench_agent());
      ua::AccountConfig acc = bench_account();
      (void)a->add_account(std::move(acc).add_trusted_peer(kBenchFar.ip()));
      deliver(*a, "\r\n\r\n");  // the sender the INVITE is judged by
      accepted = 0;
      state.ResumeTiming();
    }
    // The INVITE is handed directly to the call usage with an empty server handle. Datagram
    // handling and the server transaction are thus left out, and what remains over
    // parse_identity_invite is the acceptance itself.
    ua::UsageContext ctx = a->context();
    AgentInternals::calls(*a).accept_invite(ctx, core::InviteServerHandle{}, bench_parse(kIdentityInvite), kBenchStart);
    benchmark::DoNotOptimize(a->pop_event());
    ++accepted;
  }
}

// The number goes into the branch, the From tag and the Call-ID, so each n is a new transaction
// and a new dialog and not a retransmission. `extra` must be whole header lines, each ending in a
// line break, because Content-Length follows it directly.
std::string incoming_invite(int n, std::string_view extra = {}) {
  const std::string id = std::to_string(n);
  return "INVITE sip:alice@192.0.2.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-in" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:carol@example.com>;tag=c" + id +
         "\r\nTo: <sip:alice@example.com>\r\nCall-ID: in-" + id +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.9:5080>\r\n" + std::string(extra) +
         "Content-Length: 0\r\n\r\n";
}

// One INVITE from the source every 2 s stays within its admission rate.
Instant admitted_at(int n) { return kBenchStart + Duration::from_secs(uint64_t(n) * 2); }

void replaces_match(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 19;
  core::EndpointConfig config;
  config.max_dialogs = uint64_t{1} << 40;
  config.max_server_transactions = uint64_t{1} << 40;  // the rung INVITEs await their answers
  ua::Agent a = std::move(*ua::Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
  (void)a.receive(core::transport_input::Bound{kBenchLocal, std::nullopt, 1, core::Transport::Udp}, kBenchStart);
  (void)a.add_account(bench_account());
  for (int i = 0; i < live; ++i) {
    (void)a.receive(core::transport_input::Datagram{kBenchFar, kBenchLocal, as_bytes(incoming_invite(i)), 1},
                    admitted_at(i));
    // Each call is rung as soon as it is offered, at the same instant its INVITE arrived. This
    // makes the early dialog that the Replaces header names further down.
    while (auto e = a.pop_event())
      if (const auto* in = e->get<ua::event::IncomingCall>())
        (void)a.call_commands().ring(in->call, std::nullopt, admitted_at(i));
    while (a.poll_transmit()) {
    }
  }
  // If admission or a limit had turned away some INVITEs, the run would measure fewer calls than
  // its argument says, so it stops instead.
  if (AgentInternals::calls(a).call_ids().size() != static_cast<size_t>(live))
    return state.SkipWithError("a call is missing");
  // The last rung call, named by its dialog's tags: received and early, so
  // refused 481 once found.
  std::optional<core::DialogHandle> dialog =
      AgentInternals::calls(a).call_dialog(AgentInternals::calls(a).call_ids().back());
  std::optional<core::DialogIdentity> target = dialog ? a.endpoint().dialog_identity(*dialog) : std::nullopt;
  if (!target || !target->remote_tag) return state.SkipWithError("no dialog to replace");
  // The agent received the call, so its own tag is the to-tag and the caller's is the from-tag.
  // With one live call this gives Call-ID in-0 and from-tag c0, as incoming_invite(0) wrote them.
  const std::string replaces =
      "Replaces: " + target->call_id + ";to-tag=" + target->local_tag + ";from-tag=" + *target->remote_tag + "\r\n";
  // Numbering goes on after the setup calls, so ids stay unique and arrival times keep rising.
  // With 10 000 calls the first measured INVITE is in-10000, arriving 20 000 s after kBenchStart.
  int n = live;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string invite = incoming_invite(n, replaces);
    state.ResumeTiming();
    (void)a.receive(core::transport_input::Datagram{kBenchFar, kBenchLocal, as_bytes(invite), 1}, admitted_at(n));
    while (a.poll_transmit()) {
    }
    ++n;
  }
  // Each measured INVITE should have been refused, so the number of calls must be what it was
  // before the loop. A larger one would mean that the match failed and new calls were timed.
  if (AgentInternals::calls(a).call_ids().size() != static_cast<size_t>(live))
    state.SkipWithError("the INVITE became a call");
}

// A root and a signer it issued for 15551234567, built in memory.
struct StirBench {
  // A fixed time, used both as the moment of signing and as the verifier's current time, so
  // results do not depend on the day the benchmark runs.
  static constexpr uint64_t kUnix = 1'780'000'000;
  identity::SigningKey root = identity::testing::test_key("ua-bench-root");
  identity::SigningKey signer = identity::testing::test_key("ua-bench-signer");
  std::vector<identity::TrustAnchor> anchors;
  // Holds only the signer's certificate. The root is not sent along; it reaches the verifier
  // through `anchors`.
  Bytes chain;
  std::string value;

  // The issuer name is the same for every certificate. For the root it equals the subject and the
  // root's own key signs, which makes it self-signed; for the signer it names the root.
  static Bytes cert(const identity::SigningKey& subject, const std::string& subject_name,
                    const identity::SigningKey& issuer, Bytes extensions) {
    identity::testing::CertSpec s;
    s.spki = identity::testing::spki(subject.public_key().uncompressed());
    s.subject = identity::testing::name(subject_name);
    s.issuer = identity::testing::name("UA Bench Root");
    s.after_spki = {std::move(extensions)};
    return s.build(issuer);
  }
  StirBench() {
    namespace t = identity::testing;
    namespace oids = identity::der::oids;
    const Bytes ca = t::extensions({t::extension(oids::basic_constraints(), true, Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}),
                                    t::extension(oids::key_usage(), true, Bytes{0x03, 0x02, 0x02, 0x04})});
    const std::string tn = "15551234567";
    // This prefix comes before the digits and, as in any DER encoding, includes their length. A
    // number that is not 11 digits long would need different prefix bytes.
    Bytes tn_list{0x30, 0x0F, 0xA2, 0x0D, 0x16, 0x0B};
    tn_list.insert(tn_list.end(), tn.begin(), tn.end());
    const Bytes leaf = t::extensions({t::extension(oids::key_usage(), true, Bytes{0x03, 0x02, 0x07, 0x80}),
                                      t::extension(oids::tn_auth_list(), false, tn_list)});
    (void)identity::load_trust_anchors(cert(root, "UA Bench Root", root, ca), anchors);
    chain = cert(signer, "UA Bench Signer", root, leaf);
    identity::Claims c;
    // The claims have to agree with the rest of the setup: orig is the number in the certificate
    // and in the P-Asserted-Identity of invite(), and dest is the Request-URI of incoming_invite
    // without its port.
    c.orig = tn;
    c.dest = identity::PassportDest::from_uri("sip:alice@192.0.2.1");
    c.iat = kUnix;
    c.attestation = identity::Attestation::A;
    c.origid = *identity::parse_origid("123e4567-e89b-12d3-a456-426655440000");
    // Signed once, so signing is never timed. Every INVITE then carries this same value while its
    // Call-ID changes with n.
    value = *identity::sign(signer, c);
  }
  std::string invite(int n) const {
    return incoming_invite(n, "P-Asserted-Identity: <sip:+15551234567@192.0.2.9;user=phone>\r\nIdentity: " + value +
                                  "\r\n");
  }
};

// Each iteration a fresh replay memory (another bound), outside the timing,
// so the same PASSporT passes again.
ua::StirTrust bench_trust(const StirBench& f, int n) {
  ua::StirTrust trust;
  trust.anchors = f.anchors;
  // Alternates with n, for example 1024 for n = 6 and 1025 for n = 7, so the bound always differs
  // from the one set an iteration before.
  trust.replay_bound = 1024 + static_cast<uint64_t>(n % 2);
  return trust;
}

void verified_invite(benchmark::State& state) {
  const StirBench f;
  std::optional<ua::Agent> a;
  int n = kBatch;
  for (auto _ : state) {
    state.PauseTiming();
    if (n == kBatch) {
      a.emplace(bench_agent());
      ua::AccountConfig acc = bench_account();
      (void)a->add_account(std::move(acc).add_trusted_peer(kBenchFar.ip()));
      n = 0;
    }
    // Within the admission rate, the PASSporT's time told at each arrival.
    const Instant at = admitted_at(n);
    // Arrivals are 2 s apart, so the last of a batch comes 1998 s after the first. Telling the
    // agent that each arrival happens at kUnix keeps the PASSporT's age at zero throughout.
    a->set_wall_clock(ua::WallClock{at, StirBench::kUnix});
    a->verification_commands().set_stir_trust(bench_trust(f, n));
    const std::string invite = f.invite(n);
    state.ResumeTiming();
    (void)a->receive(core::transport_input::Datagram{kBenchFar, kBenchLocal, as_bytes(invite), 1}, at);
    // The call is not offered on arrival. The agent first asks for the certificate, and the handle
    // in that event is needed to supply the chain, after which the call appears as incoming.
    std::optional<ua::CallHandle> call;
    while (auto e = a->pop_event())
      if (const auto* wanted = e->get<ua::event::CertificateWanted>()) call = wanted->call;
    if (!call) return state.SkipWithError("no certificate asked for");
    (void)a->verification_commands().set_stir_certificate(*call, ByteSpan(f.chain), at);
    // The loop runs until no event is left, remembering whether one of them was the offer, so
    // nothing stays queued for the next iteration.
    bool offered = false;
    while (auto e = a->pop_event()) offered = offered || e->get<ua::event::IncomingCall>() != nullptr;
    if (!offered) return state.SkipWithError("the call was not offered");
    // Rejecting the call and clearing both queues is only tidying up, so it is kept out of the
    // time.
    state.PauseTiming();
    (void)a->call_commands().reject(*call, core::StatusCode(486), at);
    while (a->poll_transmit()) {
    }
    while (a->pop_event()) {
    }
    ++n;
    // The clock must be running again here, since the next iteration, or the end of the loop,
    // begins by pausing it.
    state.ResumeTiming();
  }
}

void complete_verification_alone(benchmark::State& state) {
  const StirBench f;
  identity::Claims expected;
  // Reading the PASSporT happens once, before the loop. Each iteration reuses the pending result,
  // so only the stage that needs the chain is timed.
  auto pending = identity::verify_identity(identity::VerifySettings{}, f.value, expected);
  if (!pending) return state.SkipWithError("the PASSporT did not read");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new, empty cache lets the same PASSporT pass every time. Its bounds are those of
    // bench_trust, and it is built with the clock stopped.
    identity::ReplayCache cache(1024 + static_cast<uint64_t>(n++ % 2));
    state.ResumeTiming();
    auto verified = identity::complete_verification(*pending, f.chain, f.anchors, StirBench::kUnix, cache,
                                                    identity::RequestKey{"bench", 0});
    if (!verified) return state.SkipWithError(identity::to_string(verified.error()).c_str());
    benchmark::DoNotOptimize(verified);
  }
}

}  // namespace

// Benchmarks run in the order they are registered, so those meant to be compared stand next to
// each other in the report.
BENCHMARK(parse_identity_invite);
BENCHMARK(accept_identity_invite);
BENCHMARK(replaces_match)->Arg(1)->Arg(10000);
BENCHMARK(agent_send_invite);
BENCHMARK(endpoint_send_invite);
BENCHMARK(call_answer_and_end)->Arg(1)->Arg(10000);
BENCHMARK(verified_invite);
BENCHMARK(complete_verification_alone);
