// What an idle poll costs as the stack grows: a poll with nothing due on a
// stack holding 1, 100 or 1 000 accounts, or one account with that many
// subscriptions waiting for their answers, all set up through the exports;
// or that many calls whose media the stack runs, filed with their negotiated
// sessions as the engine files them after an answer and reached through
// tovrek_call_media. Beside those, a poll at which one call's media is due
// among that many calls.
// The poll should cost what is due, not what exists: compare each row with
// its first. Last, what each converted event pays to find the handle of the
// subscription it names among 1, 100 or 1 000 handles out.
#include <benchmark/benchmark.h>

#include "bench/idle_stack.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/runtime/handle_table.hpp"
#include "tovrek-ffi/runtime/stack_tag.hpp"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace {

using tovrek::bench::IdleStack;

constexpr uint64_t kNow = 1000;

// A call between two loopback ports whose PCMU media this stack runs.
void add_media_call(IdleStack& s, size_t i) {
  auto api = tovrek::ffi::api_stacks().lookup(s.handle);
  const auto port = static_cast<uint16_t>(20000 + 2 * i);
  const std::string lines = "RTP/AVP 0\r\na=rtcp-mux\r\n";
  auto call = api ? tovrek::ffi::testing::file_media_call(**api, static_cast<uint32_t>(i + 1), port,
                                                           static_cast<uint16_t>(port + 1), lines, lines)
                  : std::nullopt;
  TovrekHandle media = TOVREK_HANDLE_NONE;
  if (!call || tovrek_call_media(s.handle, *call, &media) != TOVREK_STATUS_OK) std::abort();
}

// The first call's stall watchdog falls due at the standing clock.
void make_first_call_due(IdleStack& s) {
  auto api = tovrek::ffi::api_stacks().lookup(s.handle);
  if (!api) std::abort();
  auto& sessions = StackInternals::engine((*api)->inner().stack).media.media_sessions;
  auto found = sessions.find(1);
  if (found == sessions.end()) std::abort();
  tovrek::session::MediaSession::Guard session = tovrek::session::MediaSession::lock(*found->second);
  session->timers.stalled = false;
  session->timers.stall_after = tovrek::Duration::from_millis(1);
  session->timers.last_received_at = (*api)->clock().base;
}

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

void BM_IdlePollMediaCalls(benchmark::State& state) {
  IdleStack s(kNow);
  for (int64_t i = 0; i < state.range(0); ++i) add_media_call(s, static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollMediaCalls)->Arg(1)->Arg(100)->Arg(1000);

void BM_PollOneDueAmongMediaCalls(benchmark::State& state) {
  IdleStack s(kNow);
  for (int64_t i = 0; i < state.range(0); ++i) add_media_call(s, static_cast<size_t>(i));
  s.poll();
  for (auto _ : state) {
    state.PauseTiming();
    make_first_call_due(s);
    state.ResumeTiming();
    s.poll();
  }
}
BENCHMARK(BM_PollOneDueAmongMediaCalls)->Arg(1)->Arg(100)->Arg(1000);

// The newest subscription's handle: the last of the table's entries.
void BM_SubscriptionHandleAmongHandles(benchmark::State& state) {
  auto tags = std::make_shared<tovrek::ffi::StackTagTable>();
  auto tag = tags->allocate();
  if (!tag) std::abort();
  tovrek::ffi::HandleTable subscriptions(tovrek::ffi::HandleKind::Subscription, *tag);
  const auto n = static_cast<uint32_t>(state.range(0));
  for (uint32_t id = 0; id < n; ++id)
    if (!subscriptions.handle_for(id, "full")) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(subscriptions.handle_for(n - 1, "full"));
}
BENCHMARK(BM_SubscriptionHandleAmongHandles)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
