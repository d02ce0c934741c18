// Cost of encoding one 10 ms G.729 frame, beside bcg729's encoder on the
// same speech-like input, with Annex B off and on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tovrek-media/g729/encoder.hpp"

#if defined(TOVREK_HAVE_BCG729)
extern "C" {
#include <bcg729/encoder.h>
}
#endif

namespace g = tovrek::media::g729;

namespace {

// Two seconds of voiced syllables (a harmonic tone under a syllable envelope)
// with quiet gaps: the encoder's searches see both speech and silence.
std::vector<int16_t> input() {
  std::vector<int16_t> out(16000);
  double phase = 0;
  uint32_t lcg = 1;
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / 8000.0;
    const double cycle = std::fmod(t, 0.5);
    lcg = lcg * 1664525u + 1013904223u;
    double v = static_cast<double>(static_cast<int32_t>(lcg) >> 24);
    if (cycle < 0.3) {
      phase += 2 * 3.14159265358979 * (120 + 30 * std::sin(6 * t)) / 8000.0;
      double h = 0;
      for (int k = 1; k < 12; ++k) h += std::sin(k * phase) / k;
      v += 6000 * std::sin(3.14159265358979 * cycle / 0.3) * h;
    }
    out[n] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
  }
  return out;
}

void encode_ours(benchmark::State& state, bool annex_b) {
  const auto pcm = input();
  g::G729Encoder enc(annex_b);
  std::size_t i = 0;
  for (auto _ : state) {
    auto f = enc.encode_frame(std::span<const int16_t, 80>(&pcm[i], 80));
    benchmark::DoNotOptimize(f);
    i = (i + 80) % pcm.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_G729EncodeFrame(benchmark::State& state) { encode_ours(state, false); }
BENCHMARK(BM_G729EncodeFrame);

void BM_G729EncodeFrameAnnexB(benchmark::State& state) { encode_ours(state, true); }
BENCHMARK(BM_G729EncodeFrameAnnexB);

#if defined(TOVREK_HAVE_BCG729)
void encode_peer(benchmark::State& state, bool vad) {
  const auto pcm = input();
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(vad ? 1 : 0);
  std::size_t i = 0;
  for (auto _ : state) {
    uint8_t out[10];
    uint8_t len = 0;
    bcg729Encoder(enc, &pcm[i], out, &len);
    benchmark::DoNotOptimize(out);
    i = (i + 80) % pcm.size();
  }
  closeBcg729EncoderChannel(enc);
  state.SetItemsProcessed(state.iterations());
}

void BM_Bcg729EncodeFrame(benchmark::State& state) { encode_peer(state, false); }
BENCHMARK(BM_Bcg729EncodeFrame);

void BM_Bcg729EncodeFrameVad(benchmark::State& state) { encode_peer(state, true); }
BENCHMARK(BM_Bcg729EncodeFrameVad);
#endif

}  // namespace
