// What an idle poll costs as the stack grows: a poll with nothing due on a
// stack holding 1, 100 or 1 000 accounts, or one account with that many
// subscriptions waiting for their answers, all set up through the exports;
// or that many calls whose media the stack runs, filed with their negotiated
// sessions as the engine files them after an answer and reached through
// tovrek_call_media. Beside those, a poll at which one call's media is due
// among that many calls.
// The poll should cost what is due, not what exists: compare each row with
// its first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/media_call_setup.hpp"
#include "tovrek-ffi/tests/stack_test_config.hpp"

namespace {

void ignore_event(const TovrekEvent*, void*) {}

constexpr uint64_t kNow = 1000;

struct GrowthStack {
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  GrowthStack() {
    TovrekStackConfig config = tovrek::ffi::testing::stack_test_config(ignore_event, nullptr);
    if (tovrek_stack_create(&config, &handle) != TOVREK_STATUS_OK) std::abort();
    poll();
  }
  ~GrowthStack() { tovrek_stack_destroy(handle); }
  GrowthStack(const GrowthStack&) = delete;
  GrowthStack& operator=(const GrowthStack&) = delete;

  // An account that never registers, its requests sent to a port no one answers.
  TovrekHandle add_account(size_t i) {
    const std::string aor = "sip:agent" + std::to_string(i) + "@127.0.0.1";
    const std::string contact = "sip:agent" + std::to_string(i) + "@127.0.0.1:5060";
    const std::string proxy = "127.0.0.1:9";
    TovrekAccountConfig a{};
    a.size = sizeof a;
    a.aor = aor.data();
    a.aor_len = aor.size();
    a.contact = contact.data();
    a.contact_len = contact.size();
    a.registrar_address = proxy.data();
    a.registrar_address_len = proxy.size();
    TovrekHandle account = TOVREK_HANDLE_NONE;
    if (tovrek_account_add(handle, &a, &account) != TOVREK_STATUS_OK) std::abort();
    return account;
  }
  void subscribe(TovrekHandle account, size_t i) {
    const std::string target = "sip:watched" + std::to_string(i) + "@127.0.0.1";
    const std::string package = "presence";
    TovrekSubscribeConfig s{};
    s.size = sizeof s;
    s.target = target.data();
    s.target_len = target.size();
    s.package = package.data();
    s.package_len = package.size();
    TovrekHandle subscription = TOVREK_HANDLE_NONE;
    if (tovrek_account_subscribe(handle, account, &s, &subscription, kNow) != TOVREK_STATUS_OK) std::abort();
  }
  // A call between two loopback ports whose PCMU media this stack runs.
  void add_media_call(size_t i) {
    auto api = tovrek::ffi::api_stacks().lookup(handle);
    const auto port = static_cast<uint16_t>(20000 + 2 * i);
    const std::string lines = "RTP/AVP 0\r\na=rtcp-mux\r\n";
    auto call = api ? tovrek::ffi::testing::file_media_call(**api, static_cast<uint32_t>(i + 1), port,
                                                             static_cast<uint16_t>(port + 1), lines, lines)
                    : std::nullopt;
    TovrekHandle media = TOVREK_HANDLE_NONE;
    if (!call || tovrek_call_media(handle, *call, &media) != TOVREK_STATUS_OK) std::abort();
  }
  // The first call's stall watchdog falls due at the standing clock.
  void make_first_call_due() {
    auto api = tovrek::ffi::api_stacks().lookup(handle);
    if (!api) std::abort();
    auto& sessions = (*api)->inner().engine.media.media_sessions;
    auto found = sessions.find(1);
    if (found == sessions.end()) std::abort();
    tovrek::engine::MediaSession::Guard session = tovrek::engine::MediaSession::lock(*found->second);
    session->stalled = false;
    session->stall_after = tovrek::Duration::from_millis(1);
    session->last_received_at = (*api)->clock().base;
  }
  // The clock stands still, so nothing set up here falls due.
  void poll() {
    TovrekPollResult result{};
    result.size = sizeof result;
    if (tovrek_stack_poll(handle, kNow, &result) != TOVREK_STATUS_OK) std::abort();
  }
};

void run_idle(benchmark::State& state, GrowthStack& s) {
  s.poll();  // what setting up queued is delivered before timing
  for (auto _ : state) s.poll();
}

void BM_IdlePollAccounts(benchmark::State& state) {
  GrowthStack s;
  for (int64_t i = 0; i < state.range(0); ++i) (void)s.add_account(static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollAccounts)->Arg(1)->Arg(100)->Arg(1000);

void BM_IdlePollSubscriptions(benchmark::State& state) {
  GrowthStack s;
  const TovrekHandle account = s.add_account(0);
  for (int64_t i = 0; i < state.range(0); ++i) s.subscribe(account, static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollSubscriptions)->Arg(1)->Arg(100)->Arg(1000);

void BM_IdlePollMediaCalls(benchmark::State& state) {
  GrowthStack s;
  for (int64_t i = 0; i < state.range(0); ++i) s.add_media_call(static_cast<size_t>(i));
  run_idle(state, s);
}
BENCHMARK(BM_IdlePollMediaCalls)->Arg(1)->Arg(100)->Arg(1000);

void BM_PollOneDueAmongMediaCalls(benchmark::State& state) {
  GrowthStack s;
  for (int64_t i = 0; i < state.range(0); ++i) s.add_media_call(static_cast<size_t>(i));
  s.poll();
  for (auto _ : state) {
    state.PauseTiming();
    s.make_first_call_due();
    state.ResumeTiming();
    s.poll();
  }
}
BENCHMARK(BM_PollOneDueAmongMediaCalls)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
