// Cost of one log line through the stack's pipeline: one the level filters
// out (a byte read, nothing formatted), and one that is admitted, formatted,
// redacted, queued and delivered; and of the engine taking one agent event
// off the agent's queue.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/event_lines.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/stack/call_reactions.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;

struct NullSink : LogSink {
  void deliver(const LogRecord& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

std::shared_ptr<LogState> bench_log(uint8_t level) {
  auto log = LogState::create(SecretBytes(std::string_view("a pseudonym key of 32 bytes, ok.")));
  log->set_sink(std::make_shared<NullSink>(), level);
  return log;
}

void BM_FilteredLine(benchmark::State& state) {
  auto log = bench_log(kLogInfo);
  const Instant now = Instant::from_millis(1000);
  for (auto _ : state) log->emit(kLogDebug, "call", now, [] { return std::string("never built"); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredLine);

// Lines 10 ms apart never run out of tokens; a drain every 512 lines keeps the queue open.
void BM_AcceptedLine(benchmark::State& state) {
  auto log = bench_log(kLogInfo);
  Instant now = Instant::from_millis(1000);
  uint32_t n = 0;
  for (auto _ : state) {
    now = now + Duration::from_millis(10);
    log->emit(kLogInfo, "call", now, [] { return std::string("call 17: from sip:alice@192.0.2.10:5060, confirmed"); });
    if (++n % 512 == 0) drain_log_records(*log);
  }
  drain_log_records(*log);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedLine);

void BM_EngineStepAgentEvent(benchmark::State& state) {
  std::array<uint8_t, 32> entropy{1};
  auto agent = std::move(*ua::Agent::create(core::EndpointConfig{}, ByteSpan(entropy)));
  Engine engine(default_codec_catalogue(), ByteSpan(entropy));
  engine.set_log(bench_log(kLogInfo));
  const Instant now = Instant::from_millis(1000);
  for (auto _ : state) {
    agent.push_event(ua::event::Refreshing{3});
    std::optional<ua::Event> event = agent.pop_event();
    benchmark::DoNotOptimize(stack::take_agent_event(engine, *event, agent, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineStepAgentEvent);

}  // namespace
