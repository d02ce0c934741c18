// What each idle thing a stack holds costs in heap, set up through the
// exports: an account that never registers, a subscription waiting for its
// answer, a call placed with the application's own offer (host-run media),
// one placed with a media address (stack-run media, before any answer), and
// a call's media session as an answer builds it, with in-band DTMF detection
// on and off. Counter: bytes_per_item, the heap in use (mallinfo2) grown over
// N of them divided by N, with the datagrams they queued drained first. The
// blocks the library pools outside malloc count with it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/idle_stack.hpp"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek/session/slab_pool.hpp"

namespace {

using namespace tovrek;
using bench::IdleStack;

constexpr char kOffer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd +
         session::pooled_bytes_in_use();  // small blocks, those mapped on their own, pooled ones
}

[[noreturn]] void fail() {
  char text[512] = {};
  size_t needed = 0;
  tovrek_last_error_message(text, sizeof text, &needed);
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// A call to a peer that never answers, with the offer written by the
// application or by this stack.
void place(const IdleStack& s, TovrekHandle account, size_t i, bool stack_media) {
  const std::string target = "sip:callee" + std::to_string(i) + "@127.0.0.1:9";
  const std::string destination = "127.0.0.1:9";
  const std::string media = "127.0.0.1:" + std::to_string(40000 + 2 * (i % 10000));
  TovrekCallConfig c{};
  c.size = sizeof c;
  c.target = target.data();
  c.target_len = target.size();
  c.destination = destination.data();
  c.destination_len = destination.size();
  if (stack_media) {
    c.media_address = media.data();
    c.media_address_len = media.size();
  } else {
    c.sdp = reinterpret_cast<const uint8_t*>(kOffer);
    c.sdp_len = sizeof kOffer - 1;
  }
  TovrekHandle call = TOVREK_HANDLE_NONE;
  if (tovrek_call_place(s.handle, account, &c, &call, s.now_ms) != TOVREK_STATUS_OK) fail();
}

// What was queued goes out and what fell due is delivered, so only the
// standing state stays.
void settle(IdleStack& s) {
  s.poll();
  std::vector<uint8_t> data(65536);
  char destination[TOVREK_ADDRESS_BYTES] = {};
  for (;;) {
    TovrekTransmit t = ffi::testing::transmit_buffers(data.data(), data.size(), destination, sizeof destination);
    if (tovrek_stack_poll_transmit(s.handle, &t) != TOVREK_STATUS_OK || t.len == 0) break;
  }
}

template <class Add>
void measure(benchmark::State& state, IdleStack& s, Add add) {
  const auto n = static_cast<size_t>(state.range(0));
  size_t grown = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    for (size_t i = 0; i < n; ++i) add(i);
    settle(s);
    grown = heap_in_use() - before;
  }
  state.counters["bytes_per_item"] = double(grown) / double(n);
}

void BM_MemoryAccounts(benchmark::State& state) {
  IdleStack s(0);
  measure(state, s, [&](size_t i) { (void)s.add_account(i); });
}
BENCHMARK(BM_MemoryAccounts)->Arg(1000)->Iterations(1);

void BM_MemorySubscriptions(benchmark::State& state) {
  IdleStack s(0);
  const TovrekHandle account = s.add_account(0);
  settle(s);
  measure(state, s, [&](size_t i) { s.subscribe(account, i); });
}
BENCHMARK(BM_MemorySubscriptions)->Arg(1000)->Iterations(1);

// Argument 2: 0 the application's offer (host-run media), 1 a media address
// (stack-run media); a stack holds at most 128 calls.
void BM_MemoryCalls(benchmark::State& state) {
  IdleStack s(0);
  const TovrekHandle account = s.add_account(0);
  settle(s);
  measure(state, s, [&](size_t i) { place(s, account, i, state.range(1) != 0); });
  state.SetLabel(state.range(1) ? "stack-run media" : "host-run media");
}
BENCHMARK(BM_MemoryCalls)->Args({100, 0})->Args({100, 1})->Iterations(1);

// A call's media session as the answer builds it (PCMU, no SRTP); argument
// 2 sets in-band DTMF detection: 0 the default (on, no telephone events
// agreed), 1 off.
void BM_MemoryMediaSessions(benchmark::State& state) {
  IdleStack s(0);
  auto api = ffi::api_stacks().lookup(s.handle);
  if (!api) std::abort();
  const std::string lines = "RTP/AVP 0\r\n";
  measure(state, s, [&](size_t i) {
    const auto id = static_cast<uint32_t>(i + 1);
    const auto port = static_cast<uint16_t>(44000 + 2 * i);
    auto call = ffi::testing::file_media_call(**api, id, port, static_cast<uint16_t>(port + 1000), lines, lines);
    if (!call) std::abort();
    if (state.range(1) != 0 && tovrek_call_dtmf_detection(s.handle, *call, TOVREK_DTMF_DETECTION_OFF) != TOVREK_STATUS_OK)
      std::abort();
  });
  state.SetLabel(state.range(1) ? "detection off" : "detection on");
}
BENCHMARK(BM_MemoryMediaSessions)->Args({100, 0})->Args({100, 1})->Iterations(1);

}  // namespace
