// Cost of the sample-rate converter per 20 ms block, beside libsox's `rate`
// effect on the same audio, and of one n-way mix pass by number of sources.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "tovrek-media/nway/mixer.hpp"
#include "tovrek-media/resample.hpp"

#if defined(TOVREK_BENCH_SOX)
#include <sox.h>
#endif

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
BENCHMARK(BM_Resample)->Args({8000, 48000})->Args({48000, 8000})->Args({48000, 16000})->Args({16000, 48000});

#if defined(TOVREK_BENCH_SOX)
// libsox's `rate` effect at high quality, driven in-process block by block on
// the same audio and block size. Its samples are 32-bit, so the input is
// widened once outside the timed loop.
void BM_SoxRate(benchmark::State& state) {
  const auto in_rate = static_cast<uint32_t>(state.range(0));
  const auto out_rate = static_cast<uint32_t>(state.range(1));
  static const bool ready = sox_init() == SOX_SUCCESS;
  if (!ready) {
    state.SkipWithError("libsox did not start");
    return;
  }
  sox_effect_t* e = sox_create_effect(sox_find_effect("rate"));
  char quality[] = "-h";
  std::string rate = std::to_string(out_rate);
  char* args[] = {quality, rate.data()};
  e->in_signal = sox_signalinfo_t{double(in_rate), 1, 16, 0, nullptr};
  e->out_signal = sox_signalinfo_t{double(out_rate), 1, 16, 0, nullptr};
  if (sox_effect_options(e, 2, args) != SOX_SUCCESS || e->handler.start(e) != SOX_SUCCESS) {
    state.SkipWithError("libsox rate did not start");
    return;
  }
  const auto pcm = tone(in_rate / 50, in_rate);
  std::vector<sox_sample_t> input(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) input[i] = sox_sample_t{pcm[i]} * 65536;
  std::vector<sox_sample_t> output(input.size() * out_rate / in_rate + 64);
  for (auto _ : state) {
    size_t done = 0;
    while (done < input.size()) {
      size_t isamp = input.size() - done, osamp = output.size();
      e->handler.flow(e, input.data() + done, output.data(), &isamp, &osamp);
      done += isamp;
      benchmark::DoNotOptimize(output.data());
    }
  }
  e->handler.stop(e);
  e->handler.kill(e);
  sox_delete_effect(e);
  state.SetItemsProcessed(state.iterations());  // one item = one 20 ms block
}
BENCHMARK(BM_SoxRate)->Args({8000, 48000})->Args({48000, 8000})->Args({48000, 16000})->Args({16000, 48000});
#endif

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
