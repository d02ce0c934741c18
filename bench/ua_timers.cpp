// The agent's deadline and an idle tick with one account, subscription and
// call, beside the same with 1,000 accounts, 1,000 subscriptions and 500
// calls: the ratio shows what the load costs the poll.
#include <benchmark/benchmark.h>

#include "bench/ua_load.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::bench;

void next_deadline(benchmark::State& state) {
  ua::Agent a = bound_agent();
  load(a, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
       static_cast<uint32_t>(state.range(2)));
  for (auto _ : state) benchmark::DoNotOptimize(a.next_deadline());
}

// The endpoint's own share of the deadline: it walks its transaction slots.
void endpoint_next_deadline(benchmark::State& state) {
  ua::Agent a = bound_agent();
  for (auto _ : state) benchmark::DoNotOptimize(a.endpoint().next_deadline());
}

// The endpoint's share of a tick.
void endpoint_timers(benchmark::State& state) {
  ua::Agent a = bound_agent();
  Instant now = kStart;
  for (auto _ : state) {
    now = now + Duration::from_nanos(1);
    a.endpoint().process_timers(now);
  }
}

void idle_tick(benchmark::State& state) {
  ua::Agent a = bound_agent();
  load(a, static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
       static_cast<uint32_t>(state.range(2)));
  Instant now = kStart;
  for (auto _ : state) {
    now = now + Duration::from_nanos(1);  // nothing falls due within the run
    a.tick(now);
  }
}

}  // namespace

BENCHMARK(next_deadline)->Args({1, 1, 1})->Args({1000, 1000, 500});
BENCHMARK(endpoint_next_deadline);
BENCHMARK(endpoint_timers);
BENCHMARK(idle_tick)->Args({1, 1, 1})->Args({1000, 1000, 500});
