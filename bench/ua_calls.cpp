// Placing a call through the agent beside the endpoint sending the same
// finished INVITE template: the ratio of the two is what the call usage's
// checks, record and template writing cost on top of the transaction.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-ua/agent/agent.hpp"

namespace {

using namespace tovrek;

const SocketAddress kBenchLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kBenchFar = *SocketAddress::parse("192.0.2.9:5080");
constexpr Instant kBenchStart = Instant::from_millis(1000);
// Records and transactions pile up within a batch; a fresh stack follows,
// outside the timing.
constexpr int kBatch = 1000;

const std::string kBenchSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

core::EndpointConfig roomy_config() {
  core::EndpointConfig config;
  config.max_dialogs = kBatch + 1;
  return config;
}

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
  int sent = kBatch;
  for (auto _ : state) {
    if (sent == kBatch) {
      state.PauseTiming();
      a.emplace(bench_agent());
      account = a->add_account(bench_account());
      sent = 0;
      state.ResumeTiming();
    }
    auto call = a->send_invite(account, bench_request(), kBenchStart);
    if (!call) state.SkipWithError("send_invite refused");
    benchmark::DoNotOptimize(call);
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
    auto invite = a->endpoint().send_invite(t, kBenchStart);
    if (!invite) state.SkipWithError("the endpoint refused");
    benchmark::DoNotOptimize(invite);
    while (a->poll_transmit()) {
    }
    ++sent;
  }
}

}  // namespace

BENCHMARK(agent_send_invite);
BENCHMARK(endpoint_send_invite);
