// What a host pays per call into an idle stack: a poll with nothing due
// and a stack export whose body does nothing, beside the pieces every such
// call is made of (the registry lookup, the stack mutex's try-lock and the
// monotonic clock read). Each of the first two reports its cost as a ratio
// to the sum of those pieces.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "tovrek-ffi/api_stack.hpp"
#include "tovrek-ffi/clock_cell.hpp"
#include "tovrek-ffi/frame.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/stack_test_config.hpp"

namespace {

using namespace tovrek::ffi;

void ignore_event(const TovrekEvent*, void*) {}

// One started stack for the whole program.
TovrekHandle idle_stack() {
  static TovrekHandle handle = [] {
    TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(ignore_event, nullptr);
    TovrekHandle h = TOVREK_HANDLE_NONE;
    if (tovrek_stack_create(&config, &h) != TOVREK_STATUS_OK) std::abort();
    tovrek_stack_poll(h, 0, nullptr);  // "started" goes out once
    return h;
  }();
  return handle;
}

// The pieces, measured once per run for the ratios.
double piece_ns() {
  static double ns = [] {
    TovrekHandle h = idle_stack();
    std::mutex m;
    constexpr int kRounds = 200000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto found = api_stacks().lookup(h);
      benchmark::DoNotOptimize(found);
      if (m.try_lock()) m.unlock();
      benchmark::DoNotOptimize(monotonic_now());
    }
    auto took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return took / kRounds;
  }();
  return ns;
}

void report_ratio(benchmark::State& state) {
  state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pieces_ns"] = piece_ns();
  // Seconds per call over the pieces' seconds per call.
  state.counters["ratio_to_pieces"] = benchmark::Counter(static_cast<double>(state.iterations()) * piece_ns() * 1e-9,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IdlePoll(benchmark::State& state) {
  TovrekHandle h = idle_stack();
  uint64_t now = 1;
  TovrekPollResult result{};
  for (auto _ : state) {
    result.size = sizeof result;
    benchmark::DoNotOptimize(tovrek_stack_poll(h, now++, &result));
  }
  report_ratio(state);
}
BENCHMARK(BM_IdlePoll);

void BM_EmptyStackExport(benchmark::State& state) {
  TovrekHandle h = idle_stack();
  for (auto _ : state) {
    uint32_t status = run_export([&] {
      return enter_stack(api_stacks(), h, StackCall{},
                         [](ApiStack&, const StackFrameContext&) -> tovrek::Result<void, ApiError> { return {}; });
    });
    benchmark::DoNotOptimize(status);
  }
  report_ratio(state);
}
BENCHMARK(BM_EmptyStackExport);

void BM_RegistryLookup(benchmark::State& state) {
  TovrekHandle h = idle_stack();
  for (auto _ : state) {
    auto found = api_stacks().lookup(h);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RegistryLookup);

void BM_TryLock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    if (m.try_lock()) m.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TryLock);

void BM_MonotonicClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(monotonic_now());
}
BENCHMARK(BM_MonotonicClockRead);

}  // namespace
