// Cost of redacting one typical log line in each mode.
#include <benchmark/benchmark.h>

#include <vector>

#include "tovrek-diag/redact/redact.hpp"

namespace {

const std::string_view kLine =
    "call 17: INVITE sip:bob@example.com from sip:alice@192.0.2.10:5060 via [2001:db8::7]:5061 answered 200\n";

void BM_RedactLogLine(benchmark::State& state) {
  tovrek::diag::Redactor r(*tovrek::diag::pseudonym_key_material(std::vector<uint8_t>(16, 1)));
  for (auto _ : state) benchmark::DoNotOptimize(tovrek::diag::redact_log_line(r, kLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactLogLine);

// A fresh redactor every time: every pseudonym is an HMAC.
void BM_RedactLogLineCold(benchmark::State& state) {
  auto key = *tovrek::diag::pseudonym_key_material(std::vector<uint8_t>(16, 1));
  for (auto _ : state) {
    tovrek::diag::Redactor r(key);
    benchmark::DoNotOptimize(tovrek::diag::redact_log_line(r, kLine));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactLogLineCold);

void BM_ScrubLogLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tovrek::diag::scrub_log_line(kLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScrubLogLine);

}  // namespace
