#pragma once
// The six-zero predictor's step: adapts the zero coefficients from the
// differences before the newest one is shifted in, shifts it in, and returns
// the zero-section estimate. With SSE2 (part of every x86-64) the six taps
// run as lanes 0..5 of one vector; lanes 6 and 7 of both arrays stay zero.
#include <algorithm>
#include <cstdint>

#include "tovrek-media/g722/band.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrek::media::g722 {

// Bounds the steps rely on: |d| is at most 16384 * 20456 >> 15 = 10228, so
// doubling it never clips and 2 * d * bl >> 15 is d * bl >> 14, at most 20456
// in magnitude. The leaked coefficient lies in -32640..32640 and the step is
// at most 128, so the updated one fits in 16 bits.

// While the terms' magnitudes sum within 16 bits no partial sum of the
// saturating chain can clip, so the terms add independently; else the chain.
[[gnu::noinline, gnu::cold]] inline int zero_chain(const std::int16_t* terms) {
  int z = 0;
  for (int i = 0; i < 6; ++i) z = std::clamp(z + terms[i], -32768, 32767);
  return z;
}

#if defined(__SSE2__)
[[gnu::always_inline]] inline int zero_section(G722Band& s, std::int16_t d) {
  const __m128i six = _mm_set_epi16(0, 0, -1, -1, -1, -1, -1, -1);
  const __m128i dv = _mm_set1_epi16(d);
  auto* dlt = reinterpret_cast<__m128i*>(s.dlt.data());
  auto* blp = reinterpret_cast<__m128i*>(s.bl.data());
  const __m128i old = _mm_loadu_si128(dlt);
  const __m128i bl0 = _mm_loadu_si128(blp);
  // The step is 128 (none when d is 0), negative where d and the old
  // difference differ in sign; zero in the spare lanes whatever the flip.
  const __m128i g = _mm_andnot_si128(_mm_cmpeq_epi16(dv, _mm_setzero_si128()), _mm_and_si128(six, _mm_set1_epi16(128)));
  const __m128i flip = _mm_srai_epi16(_mm_xor_si128(old, dv), 15);
  const __m128i step = _mm_sub_epi16(_mm_xor_si128(g, flip), flip);
  // bl * 32640 >> 15 is bl + (bl * -256 >> 16): the high half of a product.
  const __m128i bl = _mm_add_epi16(_mm_add_epi16(bl0, _mm_mulhi_epi16(bl0, _mm_set1_epi16(-256))), step);
  const __m128i shifted = _mm_and_si128(_mm_insert_epi16(_mm_slli_si128(old, 2), d, 0), six);
  _mm_storeu_si128(blp, bl);
  _mm_storeu_si128(dlt, shifted);
  // d * bl >> 14 from the two halves of the 32-bit product.
  const __m128i terms = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(shifted, bl), 2),
                                     _mm_srli_epi16(_mm_mullo_epi16(shifted, bl), 14));
  const __m128i magnitudes = _mm_max_epi16(terms, _mm_sub_epi16(_mm_setzero_si128(), terms));
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i sums = _mm_madd_epi16(terms, ones);
  const __m128i spreads = _mm_madd_epi16(magnitudes, ones);
  const __m128i both = _mm_add_epi32(_mm_unpacklo_epi32(sums, spreads), _mm_unpackhi_epi32(sums, spreads));
  const __m128i total = _mm_add_epi32(both, _mm_srli_si128(both, 8));
  if (_mm_cvtsi128_si32(_mm_srli_si128(total, 4)) > 32767) {
    alignas(16) std::int16_t t[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), terms);
    return zero_chain(t);
  }
  return _mm_cvtsi128_si32(total);
}
#else
inline int zero_section(G722Band& s, std::int16_t d) {
  const int g = d == 0 ? 0 : 128;
  std::int16_t terms[6];
  int shifted = d;
  int sum = 0, spread = 0;
  for (int i = 0; i < 6; ++i) {
    const int old = s.dlt[i];
    const int flip = (d ^ old) >> 31;
    const int b = ((s.bl[i] * 32640) >> 15) + ((g ^ flip) - flip);
    s.bl[i] = static_cast<std::int16_t>(b);
    s.dlt[i] = static_cast<std::int16_t>(shifted);
    const int t = (shifted * b) >> 14;
    terms[i] = static_cast<std::int16_t>(t);
    sum += t;
    spread += t < 0 ? -t : t;
    shifted = old;
  }
  return spread > 32767 ? zero_chain(terms) : sum;
}
#endif

}  // namespace tovrek::media::g722
