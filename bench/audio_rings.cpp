// The per-slice work of the device path: a 20 ms block through a sample ring, the gain
// meter over it, and one render callback of the platform's I/O thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-audio/sample_ring.hpp"
#include "tovrek-audio/unit_callbacks.hpp"

namespace tovrek::audio {
namespace {

void BM_RingWriteRead(benchmark::State& state) {
  SampleRing ring(32768);
  std::vector<int16_t> in(static_cast<size_t>(state.range(0)), 123), out(in.size());
  for (auto _ : state) {
    ring.write_exact(in);
    ring.read_exact(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingWriteRead)->Arg(160)->Arg(960)->Arg(4096);

void BM_GainMeterApply(benchmark::State& state) {
  GainMeter meter(4800, 300);
  std::vector<int16_t> block(static_cast<size_t>(state.range(0)), 20000);
  for (auto _ : state) {
    meter.apply(block);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GainMeterApply)->Arg(160)->Arg(960);

void BM_RenderCallback(benchmark::State& state) {
  const auto frames = static_cast<uint32_t>(state.range(0));
  UnitCallbackContext ctx(32768, make_gain_meter(4800), make_gain_meter(4800), nullptr, 24576);
  std::vector<int16_t> feed(frames, 99), out(frames);
  platform::AudioBufferList list{1, {{1, frames * 2, out.data()}}};
  for (auto _ : state) {
    ctx.playback_ring.write_exact(feed);
    platform::AudioUnitRenderActionFlags flags = 0;
    unit_render_callback(&ctx, &flags, nullptr, 0, frames, &list);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_RenderCallback)->Arg(480)->Arg(512);

}  // namespace
}  // namespace tovrek::audio
