// Cost of the sample-rate converter per 20 ms block, beside sox's `rate` effect
// on the same audio, and of one n-way mix pass by number of sources.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-media/nway/mixer.hpp"
#include "tovrek-media/resample.hpp"

namespace {

using tovrek::media::Resampler;

std::vector<int16_t> tone(size_t n, uint32_t rate) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 440.0 * double(i) / rate) +
                                              3000 * std::sin(2 * M_PI * 1330.0 * double(i) / rate)));
  return out;
}

void BM_Resample(benchmark::State& state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0));
  const auto out_rate = static_cast<uint32_t>(state.range(1));
  auto r = Resampler::create(in_rate, out_rate);
  auto input = tone(in_rate / 50, in_rate);
  std::vector<int16_t> output(input.size() * out_rate / in_rate + 1);
  for (auto _ : state) {
    auto n = r->process(input, output);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(state.iterations());  // one item = one 20 ms block
}
BENCHMARK(BM_Resample)->Args({8000, 48000})->Args({48000, 16000});

// sox converting 60 s of the same audio; items are 20 ms blocks, so the
// per-item time compares with BM_Resample (process start-up included).
void BM_SoxRate(benchmark::State& state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0));
  const auto out_rate = static_cast<uint32_t>(state.range(1));
  auto sox = tovrek::testing::find_program("sox");
  if (!sox) {
    state.SkipWithError("sox is not installed");
    return;
  }
  tovrek::testing::ScratchDir dir("tovrek-bench-sox");
  auto audio = tone(size_t{in_rate} * 60, in_rate);
  dir.write("in.raw", tovrek::ByteSpan(reinterpret_cast<const uint8_t*>(audio.data()), audio.size() * 2));
  const std::vector<std::string> argv = {*sox, "-t", "raw", "-r", std::to_string(in_rate), "-e", "signed", "-b", "16",
                                         "-c", "1", dir.path("in.raw"), "-t", "raw", dir.path("out.raw"), "rate",
                                         std::to_string(out_rate)};
  for (auto _ : state) {
    if (!tovrek::testing::run(argv).ok()) {
      state.SkipWithError("sox failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 60 * 50);
}
BENCHMARK(BM_SoxRate)->Args({8000, 48000})->Args({48000, 16000})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NwayPass(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  auto m = tovrek::media::NwayMixer::create(n);
  std::vector<tovrek::media::SourceName> names;
  for (uint32_t i = 0; i < n; ++i) names.push_back(*m->add_source(static_cast<uint8_t>(i % 4), 320 << (i % 4) >> 1));
  std::vector<std::vector<int16_t>> frames;
  for (uint32_t i = 0; i < n; ++i) frames.push_back(tone(tovrek::media::nway_block_len(i % 4), 8000u << (i % 4)));
  std::vector<int16_t> out(960);
  for (auto _ : state) {
    for (uint32_t i = 0; i < n; ++i) (void)m->push(names[i], frames[i]);
    tovrek::media::nway_mix(*m);
    for (uint32_t i = 0; i < n; ++i) (void)m->pull(names[i], out);
  }
  state.SetItemsProcessed(state.iterations());  // one item = one 20 ms period
}
BENCHMARK(BM_NwayPass)->Arg(2)->Arg(8)->Arg(32)->Arg(128);

}  // namespace
