// Cost of decoding one 10 ms G.729 frame: speech, concealment and comfort noise.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "tovrek-media/g729/decoder.hpp"

#if defined(TOVREK_HAVE_BCG729)
extern "C" {
#include <bcg729/decoder.h>
}
#endif

namespace g = tovrek::media::g729;

namespace {

std::vector<std::array<uint8_t, 10>> frames() {
  std::vector<std::array<uint8_t, 10>> out(50);
  uint32_t x = 12345;
  for (auto& f : out)
    for (auto& b : f) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
  return out;
}

void BM_G729DecodeSpeechFrame(benchmark::State& state) {
  const auto input = frames();
  g::G729Decoder dec;
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = dec.decode_frame(std::span<const uint8_t, 10>(input[i++ % input.size()]));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G729DecodeSpeechFrame);

void BM_G729ConcealLostFrame(benchmark::State& state) {
  const auto input = frames();
  g::G729Decoder dec;
  std::size_t i = 0;
  for (auto _ : state) {
    // Every fourth frame arrives, so concealment runs from fresh memories.
    auto out = (i++ % 4 == 0) ? dec.decode_frame(std::span<const uint8_t, 10>(input[i % input.size()]))
                              : dec.decode_lost_frame();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G729ConcealLostFrame);

void BM_G729ComfortNoiseFrame(benchmark::State& state) {
  g::G729Decoder dec;
  const std::array<uint8_t, 2> sid = {0x45, 0x26};
  dec.decode_comfort_noise(std::span<const uint8_t, 2>(sid));
  for (auto _ : state) {
    auto out = dec.decode_no_transmission();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_G729ComfortNoiseFrame);

#if defined(TOVREK_HAVE_BCG729)
void BM_Bcg729DecodeSpeechFrame(benchmark::State& state) {
  const auto input = frames();
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  std::size_t i = 0;
  int16_t out[80];
  for (auto _ : state) {
    bcg729Decoder(dec, input[i++ % input.size()].data(), 10, 0, 0, 0, out);
    benchmark::DoNotOptimize(out);
  }
  closeBcg729DecoderChannel(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bcg729DecodeSpeechFrame);
#endif

}  // namespace
