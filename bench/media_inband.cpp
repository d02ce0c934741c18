// Cost of each in-band detector per 20 ms frame of received audio at 8000 Hz,
// on speech-like audio and on silence.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tovrek-media/inband/activity.hpp"
#include "tovrek-media/inband/beep.hpp"
#include "tovrek-media/inband/dtmf.hpp"
#include "tovrek-media/inband/progress.hpp"

namespace {

using namespace tovrek::media;

std::vector<int16_t> audio(bool silent) {
  std::vector<int16_t> out(8000);
  if (silent) return out;
  for (size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / 8000;
    out[i] = static_cast<int16_t>(std::lround((0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) *
                                              (6000 * std::sin(2 * M_PI * 220 * t) + 2500 * std::sin(2 * M_PI * 1330 * t))));
  }
  return out;
}

template <class Feed>
void run(benchmark::State& state, Feed feed) {
  auto samples = audio(state.range(0) == 0);
  size_t at = 0;
  for (auto _ : state) {
    feed(std::span<const int16_t>(samples).subspan(at, 160));
    at = (at + 160) % samples.size();
  }
  state.SetItemsProcessed(state.iterations());  // one item = one 20 ms frame
}

void BM_Dtmf(benchmark::State& state) {
  DtmfDetector d(false);
  std::vector<DtmfEvent> ev;
  run(state, [&](std::span<const int16_t> f) {
    d.push(f, ev);
    ev.clear();
  });
}
void BM_Progress(benchmark::State& state) {
  ProgressDetector d(false, region_table(ToneRegion::NorthAmerica), {});
  std::vector<ProgressReport> r;
  run(state, [&](std::span<const int16_t> f) {
    d.push(f, r);
    r.clear();
  });
}
void BM_Beep(benchmark::State& state) {
  BeepDetector d(false, {});
  std::vector<BeepReport> b;
  run(state, [&](std::span<const int16_t> f) {
    d.push(f, b);
    b.clear();
  });
}
void BM_Classifier(benchmark::State& state) {
  FrameClassifier c(1600);
  run(state, [&](std::span<const int16_t> f) { benchmark::DoNotOptimize(c.classify_frame(f)); });
}

// Argument 1: speech-like audio; 0: silence.
BENCHMARK(BM_Dtmf)->Arg(1)->Arg(0);
BENCHMARK(BM_Progress)->Arg(1)->Arg(0);
BENCHMARK(BM_Beep)->Arg(1);
BENCHMARK(BM_Classifier)->Arg(1);

}  // namespace
