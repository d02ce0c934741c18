// What an idle poll costs as the stack grows: a poll with nothing due on a
// stack holding 1, 100 or 1 000 accounts, or one account with that many
// subscriptions waiting for their answers, all set up through the exports.
// The poll should cost what is due, not what exists: compare each row with
// its first.
#include <benchmark/benchmark.h>

#include "bench/idle_stack.hpp"

namespace {

using tovrek::bench::IdleStack;

constexpr uint64_t kNow = 1000;

void run_idle(benchmark::State& state, IdleStack& s) {
  s.poll();  // what setting up queued is delivered before timing
  for (auto _ : state) s.poll();
}

void BM_IdlePollAccounts(benchmark::State& state) {
  IdleStack s(kNow);
  for (int64_t i = 0; i < state.range(0); ++i) (void)s.add_account(static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollAccounts)->Arg(1)->Arg(100)->Arg(1000);

void BM_IdlePollSubscriptions(benchmark::State& state) {
  IdleStack s(kNow);
  const TovrekHandle account = s.add_account(0);
  for (int64_t i = 0; i < state.range(0); ++i) s.subscribe(account, static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollSubscriptions)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
