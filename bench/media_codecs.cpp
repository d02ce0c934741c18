// Cost of one 20 ms frame of each sample codec, with spandsp's codecs side by
// side when the build found it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/g722/g722.hpp"

#if defined(TOVREK_BENCH_SPANDSP)
#include <spandsp.h>
#endif

namespace {

using namespace tovrek::media;

std::vector<std::int16_t> voice(std::size_t n, double rate) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                     2000 * std::sin(2 * std::numbers::pi * 1770 * t));
  }
  return v;
}

void G711Encode(benchmark::State& state) {
  const auto law = static_cast<G711Law>(state.range(0));
  const auto in = voice(160, 8000);
  std::vector<std::uint8_t> out(160);
  for (auto _ : state) {
    g711_encode(law, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(G711Encode)->ArgName("alaw")->Arg(0)->Arg(1);

void G711Decode(benchmark::State& state) {
  const auto law = static_cast<G711Law>(state.range(0));
  const auto pcm = voice(160, 8000);
  std::vector<std::uint8_t> in(160);
  g711_encode(law, pcm, in);
  std::vector<std::int16_t> out(160);
  for (auto _ : state) {
    g711_decode(law, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(G711Decode)->ArgName("alaw")->Arg(0)->Arg(1);

// L16/8000 and L16/16000: 160 or 320 samples a frame.
void L16Encode(benchmark::State& state) {
  const auto in = voice(static_cast<std::size_t>(state.range(0)), 8000);
  std::vector<std::uint8_t> out(2 * in.size());
  for (auto _ : state) {
    l16_encode(1, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(L16Encode)->ArgName("samples")->Arg(160)->Arg(320);

void L16Decode(benchmark::State& state) {
  const auto pcm = voice(static_cast<std::size_t>(state.range(0)), 8000);
  std::vector<std::uint8_t> in(2 * pcm.size());
  l16_encode(1, pcm, in);
  std::vector<std::int16_t> out(pcm.size());
  for (auto _ : state) {
    l16_decode(1, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(L16Decode)->ArgName("samples")->Arg(160)->Arg(320);

void G722Encode(benchmark::State& state) {
  const auto in = voice(320, 16000);
  std::vector<std::uint8_t> out(160);
  G722State s;
  for (auto _ : state) {
    g722_encode(s, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(G722Encode);

void G722Decode(benchmark::State& state) {
  const auto pcm = voice(320, 16000);
  std::vector<std::uint8_t> in(160);
  G722State e;
  g722_encode(e, pcm, in);
  std::vector<std::int16_t> out(320);
  G722State s;
  for (auto _ : state) {
    g722_decode(s, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(G722Decode);

#if defined(TOVREK_BENCH_SPANDSP)
void SpandspG711Encode(benchmark::State& state) {
  g711_state_t* s = g711_init(nullptr, state.range(0) ? G711_ALAW : G711_ULAW);
  auto in = voice(160, 8000);
  std::vector<std::uint8_t> out(160);
  for (auto _ : state) {
    ::g711_encode(s, out.data(), in.data(), 160);
    benchmark::DoNotOptimize(out.data());
  }
  g711_free(s);
}
BENCHMARK(SpandspG711Encode)->ArgName("alaw")->Arg(0)->Arg(1);

void SpandspG711Decode(benchmark::State& state) {
  g711_state_t* s = g711_init(nullptr, state.range(0) ? G711_ALAW : G711_ULAW);
  auto pcm = voice(160, 8000);
  std::vector<std::uint8_t> in(160);
  ::g711_encode(s, in.data(), pcm.data(), 160);
  std::vector<std::int16_t> out(160);
  for (auto _ : state) {
    ::g711_decode(s, out.data(), in.data(), 160);
    benchmark::DoNotOptimize(out.data());
  }
  g711_free(s);
}
BENCHMARK(SpandspG711Decode)->ArgName("alaw")->Arg(0)->Arg(1);

void SpandspG722Encode(benchmark::State& state) {
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  auto in = voice(320, 16000);
  std::vector<std::uint8_t> out(160);
  for (auto _ : state) {
    ::g722_encode(s, out.data(), in.data(), 320);
    benchmark::DoNotOptimize(out.data());
  }
  g722_encode_free(s);
}
BENCHMARK(SpandspG722Encode);

void SpandspG722Decode(benchmark::State& state) {
  g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
  auto pcm = voice(320, 16000);
  std::vector<std::uint8_t> in(160);
  ::g722_encode(e, in.data(), pcm.data(), 320);
  g722_encode_free(e);
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  std::vector<std::int16_t> out(320);
  for (auto _ : state) {
    ::g722_decode(s, out.data(), in.data(), 160);
    benchmark::DoNotOptimize(out.data());
  }
  g722_decode_free(s);
}
BENCHMARK(SpandspG722Decode);
#endif

}  // namespace
