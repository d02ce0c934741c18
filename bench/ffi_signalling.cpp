// One OPTIONS answered through the C ABI (receive, poll, transmit into the
// host's buffer) beside the endpoint alone on the same bytes (receive, its
// event answered with a 200, the answer taken). Each request is a new
// transaction; the clock moves 40 ms a round so finished ones expire. The
// ABI run reports its cost as a ratio to the endpoint's.
// And K distinct requests received with no poll between, K = 250, 1,000
// and 4,000: INVITEs with an offer beside OPTIONS. Each should cost the
// same whatever K is, since nothing a request leaves behind is looked
// through again by the next.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace {

using namespace tovrek;

constexpr uint64_t kStepMs = 40;

// An OPTIONS whose branch ends in eight digits that each round rewrites.
struct OptionsBytes {
  std::string text;
  size_t counter_at = 0;
  OptionsBytes() {
    text =
        "OPTIONS sip:127.0.0.1:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-bench-00000000\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:bench@127.0.0.1:5070>;tag=bench\r\n"
        "To: <sip:127.0.0.1:5060>\r\n"
        "Call-ID: bench@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    counter_at = text.find("00000000");
  }
  ByteSpan next(uint64_t round) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(round % 100000000));
    std::memcpy(text.data() + counter_at, digits, 8);
    return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
};

void ignore_bench_event(const TovrekEvent*, void*) {}

double endpoint_ns_per_options() {
  static double ns = [] {
    std::array<uint8_t, 32> entropy{};
    auto made = core::Endpoint::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size()));
    if (!made) std::abort();
    core::Endpoint& ep = *made;
    SocketAddress local = *SocketAddress::parse("127.0.0.1:5060");
    SocketAddress peer = *SocketAddress::parse("127.0.0.1:5070");
    if (!ep.receive_message(core::transport_input::Bound{local, std::nullopt, 0, core::Transport::Udp},
                            Instant::from_millis(0))) {
      std::abort();
    }
    OptionsBytes bytes;
    constexpr int kRounds = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      Instant now = Instant::from_millis(static_cast<uint64_t>(i) * kStepMs);
      (void)ep.receive_message(core::transport_input::Datagram{peer, local, bytes.next(i), 0}, now);
      while (auto event = ep.poll_event()) {
        if (const auto* in = event->get<core::endpoint_event::IncomingOutOfDialog>()) {
          (void)ep.respond(in->transaction, core::ResponseTemplate(core::StatusCode(200)), now);
        }
      }
      ep.process_timers(now);
      while (auto out = ep.poll_transmit()) benchmark::DoNotOptimize(out->bytes->data());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }();
  return ns;
}

void BM_OptionsThroughTheAbi(benchmark::State& state) {
  TovrekStackConfig config = ffi::testing::stack_test_config(ignore_bench_event, nullptr);
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) std::abort();
  OptionsBytes bytes;
  std::vector<uint8_t> out(65536);
  char destination[TOVREK_ADDRESS_BYTES];
  uint64_t round = 0;
  for (auto _ : state) {
    uint64_t now = round * kStepMs;
    ByteSpan request = bytes.next(round++);
    (void)tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, request.data(), request.size(), "127.0.0.1:5070",
                                        14, nullptr, 0, now);
    (void)tovrek_stack_poll(stack, now, nullptr);
    for (;;) {
      TovrekTransmit t = ffi::testing::transmit_buffers(out.data(), out.size(), destination, sizeof destination);
      if (tovrek_stack_poll_transmit(stack, &t) != TOVREK_STATUS_OK || t.len == 0) break;
    }
  }
  tovrek_stack_destroy(stack);
  double endpoint_ns = endpoint_ns_per_options();
  state.counters["us_per_options"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["endpoint_us"] = endpoint_ns / 1000.0;
  state.counters["ratio_to_endpoint"] = benchmark::Counter(static_cast<double>(state.iterations()) * endpoint_ns * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OptionsThroughTheAbi);

const std::string kUnpolledSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";

// Request `n` of a run: its own branch, tag and Call-ID.
std::string unpolled_request(bool invite, int n) {
  const std::string id = std::to_string(n);
  const std::string method = invite ? "INVITE" : "OPTIONS";
  std::string out = method + " sip:alice@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-k" +
                    id + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@127.0.0.1:5070>;tag=k" + id +
                    "\r\nTo: <sip:alice@127.0.0.1:5060>\r\nCall-ID: unpolled-" + id + "\r\nCSeq: 1 " + method +
                    "\r\nContact: <sip:bob@127.0.0.1:5070>\r\n";
  if (!invite) return out + "Content-Length: 0\r\n\r\n";
  return out + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(kUnpolledSdp.size()) +
         "\r\n\r\n" + kUnpolledSdp;
}

// A fresh stack per round, roomy enough for K calls and transactions and
// with no INVITE rate to speak of; the K requests are written beforehand.
void unpolled_requests(benchmark::State& state, bool invite) {
  const int k = static_cast<int>(state.range(0));
  std::vector<std::string> requests;
  for (int i = 0; i < k; ++i) requests.push_back(unpolled_request(invite, i));
  for (auto _ : state) {
    state.PauseTiming();
    TovrekStackConfig config = ffi::testing::stack_test_config(ignore_bench_event, nullptr);
    config.max_dialogs = static_cast<uint32_t>(k) + 1;
    config.max_server_transactions = static_cast<uint32_t>(k) + 1;
    TovrekHandle stack = TOVREK_HANDLE_NONE;
    if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) std::abort();
    if (tovrek_stack_invite_limit(stack, 1, UINT32_MAX) != TOVREK_STATUS_OK) std::abort();
    state.ResumeTiming();
    for (const std::string& r : requests) {
      if (tovrek_stack_receive_datagram(stack, TOVREK_TRANSPORT_MAIN, reinterpret_cast<const uint8_t*>(r.data()),
                                        r.size(), "127.0.0.1:5070", 14, nullptr, 0, 0) != TOVREK_STATUS_OK) {
        state.SkipWithError("a request was refused");
        break;
      }
    }
    state.PauseTiming();
    tovrek_stack_destroy(stack);
    state.ResumeTiming();
  }
  state.counters["us_per_request"] = benchmark::Counter(static_cast<double>(state.iterations()) * k * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_UnpolledInvites(benchmark::State& state) { unpolled_requests(state, true); }
void BM_UnpolledOptions(benchmark::State& state) { unpolled_requests(state, false); }
BENCHMARK(BM_UnpolledInvites)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpolledOptions)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
