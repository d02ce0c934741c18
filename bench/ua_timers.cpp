// The agent's deadline and an idle tick with one account, subscription and
// call, beside the same with 1,000 accounts, 1,000 subscriptions and 500
// calls: the ratio shows what the load costs the poll.
// And per-message work under the same kind of load, 1 beside 1,000
// subscriptions and calls: releasing a subscription's dialog, and the end
// of a non-INVITE server transaction as the transfer stage sees it. Each
// finds what it needs by key, so the rows should cost the same.
#include <benchmark/benchmark.h>

#include "bench/ua_load.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace {

using namespace tovrek;
using tovrek::ua::testing::AgentInternals;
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
    a.handle_timeout(now);
  }
}

// A dialog no subscription holds: the endpoint is asked to end it.
void release_subscription_dialog(benchmark::State& state) {
  ua::Agent a = bound_agent();
  const auto n = static_cast<uint32_t>(state.range(0));
  load(a, 1, n, n);
  const core::DialogHandle dialog{7, 3};
  ua::UsageContext ctx = a.context();
  for (auto _ : state) AgentInternals::subscriptions(a).release_dialog(ctx, 0, dialog);
}

// A transaction no REFER is waiting on: the event passes on.
void server_transaction_end(benchmark::State& state) {
  ua::Agent a = bound_agent();
  const auto n = static_cast<uint32_t>(state.range(0));
  load(a, 1, n, n);
  const core::TransactionId ended(core::TransactionKind::NonInviteServer, 5, 1);
  ua::UsageContext ctx = a.context();
  for (auto _ : state)
    benchmark::DoNotOptimize(AgentInternals::transfers(a).on_event(
        ctx, core::EndpointEvent(core::endpoint_event::TransactionTerminated{ended}), kStart));
}

}  // namespace

BENCHMARK(next_deadline)->Args({1, 1, 1})->Args({1000, 1000, 500});
BENCHMARK(endpoint_next_deadline);
BENCHMARK(endpoint_timers);
BENCHMARK(idle_tick)->Args({1, 1, 1})->Args({1000, 1000, 500});
BENCHMARK(release_subscription_dialog)->Arg(1)->Arg(1000);
BENCHMARK(server_transaction_end)->Arg(1)->Arg(1000);
