#include "tovrek-media/g711.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "tovrek-media/cpu_features.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(TOVREK_MEDIA_AVX2)
#include <immintrin.h>
#endif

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

#if defined(__SSE2__)
// Segment and mantissa of eight magnitudes in 128..32767 (SSE2 is part of
// every x86-64). Converted to float they are exact: the exponent is the
// segment plus 7 and the top four fraction bits are the mantissa, so bits 19
// and up of the float hold both, offset by (127 + 7) << 4.
inline __m128i g711_segment_codes(__m128i m) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpacklo_epi16(m, zero)));
  const __m128i hi = _mm_castps_si128(_mm_cvtepi32_ps(_mm_unpackhi_epi16(m, zero)));
  return _mm_sub_epi16(_mm_packs_epi32(_mm_srli_epi32(lo, 19), _mm_srli_epi32(hi, 19)), _mm_set1_epi16((127 + 7) << 4));
}

// |x| capped at `cap` (at most 32767) for eight samples.
inline __m128i g711_magnitudes(__m128i x, std::int16_t cap) {
  const __m128i low = _mm_max_epi16(x, _mm_set1_epi16(static_cast<std::int16_t>(-cap)));
  return _mm_min_epi16(_mm_max_epi16(low, _mm_sub_epi16(_mm_setzero_si128(), low)), _mm_set1_epi16(cap));
}

inline void g711_store8(std::uint8_t* out, __m128i codes) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(codes, codes));
}

// The frame loops' bulk, eight samples a step, as mu_encode and a_encode do
// each; returns how many samples were coded.
std::size_t mu_encode_blocks(const std::int16_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i sign = _mm_and_si128(_mm_srai_epi16(x, 8), _mm_set1_epi16(0x80));
    const __m128i m = _mm_add_epi16(g711_magnitudes(x, kMuClip), _mm_set1_epi16(kMuBias));
    g711_store8(out + i, _mm_xor_si128(_mm_or_si128(sign, g711_segment_codes(m)), _mm_set1_epi16(0xFF)));
  }
  return i;
}

// A-law's first segment has the mantissa shift of the second: below 256 the
// magnitude is coded as if 256 more, less one segment.
std::size_t a_encode_blocks(const std::int16_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i sign = _mm_andnot_si128(_mm_srai_epi16(x, 8), _mm_set1_epi16(0x80));
    const __m128i m = g711_magnitudes(x, 32767);
    const __m128i low = _mm_cmpgt_epi16(_mm_set1_epi16(256), m);
    const __m128i codes = _mm_sub_epi16(g711_segment_codes(_mm_add_epi16(m, _mm_and_si128(low, _mm_set1_epi16(256)))),
                                        _mm_and_si128(low, _mm_set1_epi16(16)));
    g711_store8(out + i, _mm_xor_si128(_mm_or_si128(sign, codes), _mm_set1_epi16(0x55)));
  }
  return i;
}
#endif

#if defined(TOVREK_MEDIA_AVX2)
// Sixteen samples a step where the processor has it: the same steps in both
// halves of the register, whose codes are then brought together.
__attribute__((target("avx2"))) __m256i g711_segment_codes_avx2(__m256i m) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(m, zero)));
  const __m256i hi = _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(m, zero)));
  return _mm256_sub_epi16(_mm256_packs_epi32(_mm256_srli_epi32(lo, 19), _mm256_srli_epi32(hi, 19)),
                          _mm256_set1_epi16((127 + 7) << 4));
}

__attribute__((target("avx2"))) __m256i g711_magnitudes_avx2(__m256i x, std::int16_t cap) {
  const __m256i low = _mm256_max_epi16(x, _mm256_set1_epi16(static_cast<std::int16_t>(-cap)));
  return _mm256_min_epi16(_mm256_max_epi16(low, _mm256_sub_epi16(_mm256_setzero_si256(), low)),
                          _mm256_set1_epi16(cap));
}

__attribute__((target("avx2"))) void g711_store16(std::uint8_t* out, __m256i codes) {
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(codes, codes), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

__attribute__((target("avx2"))) std::size_t mu_encode_blocks_avx2(const std::int16_t* in, std::uint8_t* out,
                                                                  std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i sign = _mm256_and_si256(_mm256_srai_epi16(x, 8), _mm256_set1_epi16(0x80));
    const __m256i m = _mm256_add_epi16(g711_magnitudes_avx2(x, kMuClip), _mm256_set1_epi16(kMuBias));
    g711_store16(out + i,
                 _mm256_xor_si256(_mm256_or_si256(sign, g711_segment_codes_avx2(m)), _mm256_set1_epi16(0xFF)));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t a_encode_blocks_avx2(const std::int16_t* in, std::uint8_t* out,
                                                                 std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i sign = _mm256_andnot_si256(_mm256_srai_epi16(x, 8), _mm256_set1_epi16(0x80));
    const __m256i m = g711_magnitudes_avx2(x, 32767);
    const __m256i low = _mm256_cmpgt_epi16(_mm256_set1_epi16(256), m);
    const __m256i codes =
        _mm256_sub_epi16(g711_segment_codes_avx2(_mm256_add_epi16(m, _mm256_and_si256(low, _mm256_set1_epi16(256)))),
                         _mm256_and_si256(low, _mm256_set1_epi16(16)));
    g711_store16(out + i, _mm256_xor_si256(_mm256_or_si256(sign, codes), _mm256_set1_epi16(0x55)));
  }
  return i;
}

// Decoding sixteen codes a step by the formulas of mu_decode and a_decode:
// the segment's shift is a multiply by a power of two looked up per lane
// (at most 252 << 7, within 16 bits), the sign a conditional negation.
__attribute__((target("avx2"))) __m256i g711_powers(__m256i segment, const std::int8_t (&powers)[8]) {
  const __m256i table = _mm256_setr_epi8(powers[0], powers[1], powers[2], powers[3], powers[4], powers[5], powers[6],
                                         powers[7], 0, 0, 0, 0, 0, 0, 0, 0, powers[0], powers[1], powers[2], powers[3],
                                         powers[4], powers[5], powers[6], powers[7], 0, 0, 0, 0, 0, 0, 0, 0);
  // The high byte of each lane indexes with its top bit set, giving 0.
  return _mm256_shuffle_epi8(table, _mm256_or_si256(segment, _mm256_set1_epi16(static_cast<std::int16_t>(0x8000))));
}

__attribute__((target("avx2"))) __m256i g711_negate_where(__m256i v, __m256i mask) {
  return _mm256_sub_epi16(_mm256_xor_si256(v, mask), mask);
}

__attribute__((target("avx2"))) std::size_t mu_decode_blocks_avx2(const std::uint8_t* in, std::int16_t* out,
                                                                  std::size_t n) {
  static constexpr std::int8_t kPowers[8] = {1, 2, 4, 8, 16, 32, 64, static_cast<std::int8_t>(128)};
  const __m256i seven = _mm256_set1_epi16(7), fifteen = _mm256_set1_epi16(15), bias = _mm256_set1_epi16(kMuBias);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i u = _mm256_xor_si256(b, _mm256_set1_epi16(0xFF));
    const __m256i segment = _mm256_and_si256(_mm256_srli_epi16(u, 4), seven);
    const __m256i base = _mm256_add_epi16(_mm256_slli_epi16(_mm256_and_si256(u, fifteen), 3), bias);
    const __m256i t = _mm256_mullo_epi16(base, g711_powers(segment, kPowers));
    const __m256i negative = _mm256_cmpgt_epi16(_mm256_set1_epi16(0x80), b);  // u's sign bit set
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), g711_negate_where(_mm256_sub_epi16(t, bias), negative));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t a_decode_blocks_avx2(const std::uint8_t* in, std::int16_t* out,
                                                                 std::size_t n) {
  static constexpr std::int8_t kPowers[8] = {1, 1, 2, 4, 8, 16, 32, 64};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i a = _mm256_xor_si256(b, _mm256_set1_epi16(0x55));
    const __m256i segment = _mm256_and_si256(_mm256_srli_epi16(a, 4), _mm256_set1_epi16(7));
    const __m256i first = _mm256_cmpeq_epi16(segment, _mm256_setzero_si256());
    const __m256i mantissa = _mm256_slli_epi16(_mm256_and_si256(a, _mm256_set1_epi16(15)), 4);
    // + 8 in the first segment, + 0x108 in the others.
    const __m256i base = _mm256_add_epi16(
        mantissa, _mm256_sub_epi16(_mm256_set1_epi16(0x108), _mm256_and_si256(first, _mm256_set1_epi16(0x100))));
    const __m256i t = _mm256_mullo_epi16(base, g711_powers(segment, kPowers));
    const __m256i negative = _mm256_cmpgt_epi16(_mm256_set1_epi16(0x80), b);  // b's sign bit clear
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), g711_negate_where(t, negative));
  }
  return i;
}
#endif

}  // namespace

std::uint8_t g711_encode_sample(G711Law law, std::int16_t sample) {
  return law == G711Law::MuLaw ? mu_encode(sample) : a_encode(sample);
}

std::int16_t g711_decode_sample(G711Law law, std::uint8_t code) {
  return law == G711Law::MuLaw ? kMuTable[code] : kATable[code];
}

std::size_t g711_encode(G711Law law, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(samples.size(), out.size());
  std::size_t i = 0;
#if defined(TOVREK_MEDIA_AVX2)
  if (have_avx2())
    i = law == G711Law::MuLaw ? mu_encode_blocks_avx2(samples.data(), out.data(), n)
                              : a_encode_blocks_avx2(samples.data(), out.data(), n);
#endif
#if defined(__SSE2__)
  i += law == G711Law::MuLaw ? mu_encode_blocks(samples.data() + i, out.data() + i, n - i)
                             : a_encode_blocks(samples.data() + i, out.data() + i, n - i);
#endif
  if (law == G711Law::MuLaw) {
    for (; i < n; ++i) out[i] = mu_encode(samples[i]);
  } else {
    for (; i < n; ++i) out[i] = a_encode(samples[i]);
  }
  return n;
}

std::size_t g711_decode(G711Law law, std::span<const std::uint8_t> codes, std::span<std::int16_t> out) {
  const std::size_t n = std::min(codes.size(), out.size());
  const std::int16_t* table = law == G711Law::MuLaw ? kMuTable.data() : kATable.data();
  const std::uint8_t* in = codes.data();
  std::int16_t* dst = out.data();
  std::size_t i = 0;
#if defined(TOVREK_MEDIA_AVX2)
  if (have_avx2()) i = law == G711Law::MuLaw ? mu_decode_blocks_avx2(in, dst, n) : a_decode_blocks_avx2(in, dst, n);
#endif
  // Eight lookups per step, then the tail one by one; both are the same lookup.
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) dst[i + k] = table[in[i + k]];
  }
  for (; i < n; ++i) dst[i] = table[in[i]];
  return n;
}

}  // namespace tovrek::media
