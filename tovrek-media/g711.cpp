#include "tovrek-media/g711.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace tovrek::media {
namespace {

constexpr int kMuBias = 132;
constexpr int kMuClip = 32635;

// Segment of a magnitude: the count of bits above the lowest eight, so 1 for
// 256..511 up to 7 for 16384 and above.
constexpr int segment(unsigned m) { return std::max(0, static_cast<int>(std::bit_width(m)) - 8); }

// Segment and mantissa of a biased mu-law magnitude (132..32767). They depend
// only on its bits from the third up, so a table over m >> 3 holds them all.
constexpr std::uint8_t mu_code(int m) {
  const int e = segment(static_cast<unsigned>(m));
  return static_cast<std::uint8_t>(e << 4 | ((m >> (e + 3)) & 15));
}

// Segment and mantissa of an A-law magnitude (0..32767); the mantissa shift is
// at least 4, so a table over m >> 4 holds them all.
constexpr std::uint8_t a_code(unsigned m) {
  int e = 0;
  int shift = 4;
  if (m >= 256) {
    e = std::min(7, segment(m));
    shift = e + 3;
  }
  return static_cast<std::uint8_t>(e << 4 | (static_cast<int>(m >> shift) & 15));
}

constexpr std::array<std::uint8_t, 4096> kMuCodes = [] {
  std::array<std::uint8_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = mu_code(i << 3);
  return t;
}();

constexpr std::array<std::uint8_t, 2048> kACodes = [] {
  std::array<std::uint8_t, 2048> t{};
  for (unsigned i = 0; i < 2048; ++i) t[i] = a_code(i << 4);
  return t;
}();

// Encoding is a lookup too: the magnitude picks segment and mantissa, the sign
// and the law's bit inversion are applied around it.
inline std::uint8_t mu_encode(std::int16_t x) {
  const int v = x;
  const int sign = (v >> 8) & 0x80;
  const int m = std::min(v < 0 ? -v : v, kMuClip) + kMuBias;
  return static_cast<std::uint8_t>(~(sign | kMuCodes[m >> 3]));
}

inline std::uint8_t a_encode(std::int16_t x) {
  const int v = x;
  const int sign = ~(v >> 8) & 0x80;
  const int m = std::min(v < 0 ? -v : v, 32767);
  return static_cast<std::uint8_t>((sign | kACodes[m >> 4]) ^ 0x55);
}

constexpr std::int16_t mu_decode(std::uint8_t b) {
  const int u = static_cast<std::uint8_t>(~b);
  const int t = (((u & 15) << 3) + kMuBias) << ((u >> 4) & 7);
  return static_cast<std::int16_t>((u & 0x80) ? kMuBias - t : t - kMuBias);
}

constexpr std::int16_t a_decode(std::uint8_t b) {
  const int a = b ^ 0x55;
  int t = (a & 15) << 4;
  const int seg = (a >> 4) & 7;
  t = seg == 0 ? t + 8 : (t + 0x108) << (seg - 1);
  return static_cast<std::int16_t>((b & 0x80) ? t : -t);
}

template <std::int16_t (*Decode)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> decode_table() {
  std::array<std::int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = Decode(static_cast<std::uint8_t>(i));
  return t;
}

// Decoding is a lookup in tables built at compile time from the formulas above.
constexpr auto kMuTable = decode_table<mu_decode>();
constexpr auto kATable = decode_table<a_decode>();

}  // namespace

std::uint8_t g711_encode_sample(G711Law law, std::int16_t sample) {
  return law == G711Law::MuLaw ? mu_encode(sample) : a_encode(sample);
}

std::int16_t g711_decode_sample(G711Law law, std::uint8_t code) {
  return law == G711Law::MuLaw ? kMuTable[code] : kATable[code];
}

std::size_t g711_encode(G711Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(samples.size(), out.size());
  if (law == G711Law::MuLaw) {
    for (std::size_t i = 0; i < n; ++i) out[i] = mu_encode(samples[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = a_encode(samples[i]);
  }
  return n;
}

std::size_t g711_decode(G711Law law, std::span<const std::uint8_t> codes, std::span<std::int16_t> out) {
  const std::size_t n = std::min(codes.size(), out.size());
  const std::int16_t* table = law == G711Law::MuLaw ? kMuTable.data() : kATable.data();
  const std::uint8_t* in = codes.data();
  std::int16_t* dst = out.data();
  // Eight lookups per step, then the tail one by one; both are the same lookup.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) dst[i + k] = table[in[i + k]];
  }
  for (; i < n; ++i) dst[i] = table[in[i]];
  return n;
}

}  // namespace tovrek::media
