// Cost of one 20 ms frame of the generators and mixing formulas.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tovrek-media/comfort_noise.hpp"
#include "tovrek-media/mixing.hpp"
#include "tovrek-media/tone/dtmf_generator.hpp"
#include "tovrek-media/tone/tone_generator.hpp"

namespace {

using namespace tovrek::media;

void ComfortNoiseFrame(benchmark::State& state) {
  ComfortNoise cn;
  cn.params = CnParams{.level = 40};
  std::vector<std::int16_t> out(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    comfort_noise(cn, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ComfortNoiseFrame)->ArgName("samples")->Arg(160)->Arg(320);

void DtmfFrame(benchmark::State& state) {
  DtmfToneGenerator gen(8000);
  std::vector<std::int16_t> out(160);
  for (auto _ : state) {
    if (gen.finished()) {
      (void)gen.start(5);
      gen.set_duration(1000);
    }
    gen.render(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(DtmfFrame);

void ToneFrame(benchmark::State& state) {
  TonePlan plan{{ToneSegment{{350, 440}, 8000, 0}}};
  ToneGenerator gen(8000, plan, -13);
  std::vector<std::int16_t> out(160);
  for (auto _ : state) {
    gen.next_block(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ToneFrame);

void MixTwoSourcesFrame(benchmark::State& state) {
  std::vector<std::int16_t> a(320, 1200), b(320, -900), out(320);
  const std::span<const std::int16_t> sources[] = {a, b};
  const std::int32_t gains[] = {16384, 16384};
  for (auto _ : state) {
    mix_sources_q15(out, sources, gains);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(MixTwoSourcesFrame);

void MixIntoFrame(benchmark::State& state) {
  std::vector<std::int16_t> dst(320, 1200), src(320, -900);
  for (auto _ : state) {
    mix_into_saturating(dst, src);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(MixIntoFrame);

}  // namespace
