// Messages per second through the agent (receive, pump, transmit) beside the
// endpoint alone on the same bytes: OPTIONS, and a call's INVITE, 200, ACK
// and BYE, which the agent's call usage takes and answers itself while the
// benchmark answers the endpoint's as that usage would. The ratio of the
// two is the pump's and the call usage's cost; it is measured again with
// the agent loaded with 1,000 accounts, 1,000 subscriptions and 500 calls,
// and for calls whose INVITE offers a session timer.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ua_load.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/call/call_commands.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::bench;
namespace ee = core::endpoint_event;
namespace in = core::transport_input;

// The far end sits on loopback beside this end, so the answer's loopback
// Contact is one it can reach.
const SocketAddress kPumpPeer = *SocketAddress::parse("127.0.0.9:5080");

std::string request(std::string_view method, uint64_t n, uint32_t cseq, std::string_view to_tag = {},
                    std::string_view extra = {}) {
  std::string m(method), id = std::to_string(n);
  std::string out = m + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bK-" + id + "-" +
                    std::to_string(cseq) + m + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@192.0.2.9>;tag=p" + id +
                    "\r\nTo: <sip:agent@127.0.0.1>";
  if (!to_tag.empty()) out += ";tag=" + std::string(to_tag);
  out += "\r\nCall-ID: bench-" + id + "\r\nCSeq: " + std::to_string(cseq) + " " + m +
         "\r\nContact: <sip:peer@192.0.2.9:5080>\r\n" + std::string(extra) + "Content-Length: 0\r\n\r\n";
  return out;
}

// The two engines fed the same bytes: the agent's full path, or the
// endpoint's input, event queue and transmit queue alone.
struct AgentSide {
  ua::Agent a = bound_agent();
  ua::Agent& a_or_holder() { return a; }
  core::Endpoint& endpoint() { return a.endpoint(); }
  void in(const std::string& bytes, Instant now) {
    (void)a.receive(in::Datagram{kPumpPeer, kLocal, as_bytes(bytes), 1}, now);
  }
  // The request the usage is to answer, if any was passed up.
  template <class T>
  std::optional<T> take() {
    std::optional<T> out;
    while (auto e = a.pop_event())
      if (const auto* u = e->get<ua::event::Unclaimed>())
        if (const T* t = u->event.get<T>()) out = *t;
    return out;
  }
  size_t out() {
    size_t n = 0;
    while (a.poll_transmit()) ++n;
    return n;
  }
  void timers(Instant now) { a.handle_timeout(now); }
  // The call usage files the INVITE as a call; the host answers it. The
  // To tag of the 200 names the dialog.
  std::string answer_invite(const core::ResponseTemplate& /*ok*/, Instant now) {
    std::optional<ua::CallHandle> call;
    while (auto e = a.pop_event())
      if (const auto* c = e->get<ua::event::IncomingCall>()) call = c->call;
    if (!call || !a.call_commands().answer(*call, std::nullopt, now)) return {};
    std::string tag;
    while (auto m = a.poll_transmit()) {
      std::string_view text = as_text(ByteSpan(*m->bytes));
      if (!text.starts_with("SIP/2.0 200 ")) continue;
      size_t at = text.find(";tag=", text.find("\r\nTo: "));
      tag = std::string(text.substr(at + 5, text.find("\r\n", at) - at - 5));
    }
    return tag;
  }
  void take_ack() {
    while (a.pop_event()) {
    }
  }
  void answer_bye(Instant /*now*/) {
    while (a.pop_event()) {
    }
  }
};

struct EndpointSide {
  ua::Agent holder = bound_agent();  // the same endpoint, driven around the agent
  ua::Agent& a_or_holder() { return holder; }
  core::Endpoint& endpoint() { return holder.endpoint(); }
  void in(const std::string& bytes, Instant now) {
    (void)endpoint().receive_message(in::Datagram{kPumpPeer, kLocal, as_bytes(bytes), 1}, now);
  }
  template <class T>
  std::optional<T> take() {
    std::optional<T> out;
    while (auto e = endpoint().poll_event())
      if (const T* t = e->get<T>()) out = *t;
    return out;
  }
  size_t out() {
    size_t n = 0;
    while (endpoint().poll_transmit()) ++n;
    return n;
  }
  void timers(Instant now) { endpoint().process_timers(now); }
  std::string answer_invite(const core::ResponseTemplate& ok, Instant now) {
    if (auto i = take<ee::IncomingInvite>()) (void)endpoint().respond_invite(i->transaction, ok, now);
    out();
    return "agent-tag";
  }
  void take_ack() { (void)take<ee::IncomingAck>(); }
  void answer_bye(Instant now) {
    if (auto b = take<ee::IncomingBye>())
      (void)endpoint().respond(b->transaction, core::ResponseTemplate(core::StatusCode(200)), now);
  }
};

// Every 256 messages the clock moves on 40 s and the timers run, so the
// finished transactions leave their tables.
template <class Side>
void step_clock(Side& side, uint64_t n, Instant& now) {
  if (n % 256 != 255) return;
  now = now + Duration::from_secs(40);
  side.timers(now);
  side.out();
}

// The load stays idle: its timers fall due well after the last iteration
// (each one moves the clock about 2 s), so both sides handle the same
// messages and nothing else.
constexpr Duration kLoadAhead = Duration::from_secs(30 * 24 * 3600);

template <class Side>
void prepare(Side& side, bool loaded) {
  if (loaded) load(side.a_or_holder(), 1000, 1000, 500, kLoadAhead);
}

template <class Side>
void options(benchmark::State& state, bool loaded) {
  Side side;
  prepare(side, loaded);
  Instant now = kStart;
  uint64_t n = 0;
  // The endpoint alone answers as the agent does.
  core::ResponseTemplate capabilities(core::StatusCode(200));
  capabilities.header(core::KnownName::Allow, ua::kAllow)
      .header(core::KnownName::Accept, ua::kOptionsAccept)
      .header(core::KnownName::Supported, ua::kOptionsSupported);
  for (auto _ : state) {
    side.in(request("OPTIONS", n, 1), now);
    if (auto o = side.template take<ee::IncomingOutOfDialog>())
      (void)side.endpoint().respond(o->transaction, capabilities, now);
    benchmark::DoNotOptimize(side.out());
    step_clock(side, n++, now);
  }
  state.SetItemsProcessed(state.iterations());
}

// An INVITE offering a session timer has its answer arm one.
template <class Side>
void call(benchmark::State& state, bool loaded, std::string_view invite_extra = {}) {
  Side side;
  prepare(side, loaded);
  Instant now = kStart;
  uint64_t n = 0;
  // The endpoint alone answers with the fields the call usage's 200 carries.
  core::ResponseTemplate ok(core::StatusCode(200));
  ok.contact("<sip:agent@127.0.0.1:5060>")
      .local_tag("agent-tag")
      .header(core::KnownName::Allow, ua::kAllow)
      .header(core::KnownName::Supported, "timer");
  for (auto _ : state) {
    side.in(request("INVITE", n, 1, {}, invite_extra), now);
    const std::string tag = side.answer_invite(ok, now);
    if (tag.empty()) return state.SkipWithError("the INVITE was not answered");
    side.in(request("ACK", n, 1, tag), now);
    side.take_ack();
    side.in(request("BYE", n, 2, tag), now);
    side.answer_bye(now);
    benchmark::DoNotOptimize(side.out());
    // One INVITE every 2 s stays within the agent's admission rate.
    now = now + Duration::from_secs(2);
    step_clock(side, n++, now);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

}  // namespace

void options_endpoint(benchmark::State& s, bool loaded) { options<EndpointSide>(s, loaded); }
void options_agent(benchmark::State& s, bool loaded) { options<AgentSide>(s, loaded); }
void call_endpoint(benchmark::State& s, bool loaded) { call<EndpointSide>(s, loaded); }
void call_agent(benchmark::State& s, bool loaded) { call<AgentSide>(s, loaded); }
constexpr std::string_view kTimerOffer = "Supported: timer\r\n";
void call_timer_endpoint(benchmark::State& s, bool loaded) { call<EndpointSide>(s, loaded, kTimerOffer); }
void call_timer_agent(benchmark::State& s, bool loaded) { call<AgentSide>(s, loaded, kTimerOffer); }

BENCHMARK_CAPTURE(options_endpoint, idle, false);
BENCHMARK_CAPTURE(options_agent, idle, false);
BENCHMARK_CAPTURE(options_endpoint, loaded, true);
BENCHMARK_CAPTURE(options_agent, loaded, true);
BENCHMARK_CAPTURE(call_endpoint, idle, false);
BENCHMARK_CAPTURE(call_agent, idle, false);
BENCHMARK_CAPTURE(call_endpoint, loaded, true);
BENCHMARK_CAPTURE(call_agent, loaded, true);
BENCHMARK_CAPTURE(call_timer_endpoint, loaded, true);
BENCHMARK_CAPTURE(call_timer_agent, loaded, true);
