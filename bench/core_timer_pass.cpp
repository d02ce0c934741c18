// The endpoint's timer pass with many transactions alive and none due: what
// a host pays on every wake-up whatever the number of calls in flight.
#include <benchmark/benchmark.h>

#include <array>
#include <stdexcept>
#include <string>

#include "tovrek-core/endpoint/endpoint.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }

// An endpoint on one UDP transport with `live` OPTIONS requests in flight,
// all sent at time zero: the first retransmission is due at T1.
Endpoint with_live_transactions(int64_t live) {
  std::array<uint8_t, 32> entropy{};
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i);
  auto made = Endpoint::create(EndpointConfig{}, ByteSpan(entropy.data(), entropy.size()));
  if (!made) throw std::runtime_error(to_string(made.error()));
  Endpoint ep = std::move(*made);
  const Instant start = Instant::from_millis(0);
  if (!ep.receive_message(transport_input::Bound{address("192.0.2.1:5060"), std::nullopt, 1, Transport::Udp}, start))
    throw std::runtime_error("bind failed");
  const SocketAddress peer = address("192.0.2.9:5060");
  for (int64_t i = 0; i < live; ++i) {
    RequestTemplate tmpl(Method::Tag::Options, *Uri::parse("sip:bob@example.com"), 1, peer);
    tmpl.to("<sip:bob@example.com>").from("<sip:alice@example.com>");
    if (!ep.send_request(tmpl, start)) throw std::runtime_error("send failed");
  }
  while (ep.poll_transmit()) {
  }
  return ep;
}

void BM_ProcessTimersNothingDue(benchmark::State& state) {
  Endpoint ep = with_live_transactions(state.range(0));
  const Instant now = Instant::from_millis(1);
  for (auto _ : state) ep.process_timers(now);
  if (ep.pending_transmits() != 0) state.SkipWithError("a timer fired");
}

void BM_NextDeadline(benchmark::State& state) {
  Endpoint ep = with_live_transactions(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ep.next_deadline());
}

}  // namespace

BENCHMARK(BM_ProcessTimersNothingDue)->Arg(1)->Arg(100)->Arg(10'000);
BENCHMARK(BM_NextDeadline)->Arg(1)->Arg(100)->Arg(10'000);
