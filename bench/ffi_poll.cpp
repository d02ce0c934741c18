// What a host pays per call into an idle stack: a poll with nothing due
// and a stack export whose body does nothing, beside the pieces every such
// call is made of (the registry lookup, the stack mutex's try-lock and the
// monotonic clock read). Each of the first two reports its cost as a ratio
// to the sum of those pieces.
//
// Then what each event costs: polls carrying 1, 64 and 4096 agent events,
// converted and delivered, per event beside a bare loop that fills a
// 384-byte event and calls a callback; and one event about the last of
// 10 000 live subscriptions, where the handle lookup scans them all.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/clock_cell.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::stack::StackInternals;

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

void count_event(const TovrekEvent* event, void* user_data) {
  *static_cast<uint64_t*>(user_data) += event->kind;
}

// A stack of its own, past its "started" event, with its ApiStack.
struct EventStack {
  uint64_t seen = 0;
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  std::shared_ptr<ApiStack> stack;
  uint64_t now = 0;
  EventStack() {
    TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(count_event, &seen);
    if (tovrek_stack_create(&config, &handle) != TOVREK_STATUS_OK) std::abort();
    stack = *api_stacks().lookup(handle);
    poll();
  }
  ~EventStack() { tovrek_stack_destroy(handle); }
  void poll() {
    TovrekPollResult result{};
    result.size = sizeof result;
    if (tovrek_stack_poll(handle, now++, &result) != TOVREK_STATUS_OK) std::abort();
  }
};

// One account's server located at two addresses: a text built per event.
tovrek::ua::Event located_event() {
  return tovrek::ua::event::Located{
      0, {*tovrek::SocketAddress::parse("192.0.2.1:5060"), *tovrek::SocketAddress::parse("192.0.2.2:5060")}};
}

double bare_event_ns() {
  static double ns = [] {
    uint64_t seen = 0;
    TovrekEventCallback callback = count_event;
    benchmark::DoNotOptimize(callback);
    constexpr int kRounds = 1 << 20;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      TovrekEvent event{};
      event.size = sizeof event;
      event.kind = TOVREK_EVENT_KIND_LOCATED;
      event.account = static_cast<TovrekHandle>(i);
      callback(&event, &seen);
    }
    benchmark::DoNotOptimize(seen);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }();
  return ns;
}

void BM_PollDeliveringAgentEvents(benchmark::State& state) {
  EventStack s;
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < n; ++i) StackInternals::agent(s.stack->inner().stack).push_event(located_event());
    state.ResumeTiming();
    s.poll();
  }
  if (s.seen == 0) state.SkipWithError("no event was delivered");
  const double events = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["ns_per_event"] = benchmark::Counter(events, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bare_ns_per_event"] = bare_event_ns();
  // Seconds per converted event over seconds per bare one.
  state.counters["ratio_to_bare"] = benchmark::Counter(events * bare_event_ns() * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PollDeliveringAgentEvents)->Arg(1)->Arg(64)->Arg(4096);

void BM_PollOneEventAmongManySubscriptions(benchmark::State& state) {
  EventStack s;
  constexpr uint32_t kLive = 10000;
  for (uint32_t id = 0; id < kLive; ++id) (void)s.stack->inner().subscriptions.handle_for(id, "bench");
  for (auto _ : state) {
    state.PauseTiming();
    StackInternals::agent(s.stack->inner().stack).push_event(tovrek::ua::event::Subscribing{kLive - 1, 0});
    state.ResumeTiming();
    s.poll();
  }
}
BENCHMARK(BM_PollOneEventAmongManySubscriptions);

}  // namespace
