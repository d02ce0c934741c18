#include "tovrek-media/inband/sample_sums.hpp"

#include <cstring>

#include "tovrek-media/cpu_features.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(TOVREK_MEDIA_AVX2)
#include <immintrin.h>
#endif

namespace tovrek::media {
namespace {

#if defined(__SSE2__)
__m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// A pair's sum of squares is at most 2^31: it fits a lane read unsigned, and
// each one widens to 64 bits before it is added.
__m128i add_squares(__m128i acc, __m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_madd_epi16(v, v);
  return _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero), _mm_unpackhi_epi32(pairs, zero)));
}

int64_t lane_total(__m128i acc) {
  int64_t lanes[2];
  std::memcpy(lanes, &acc, sizeof lanes);
  return lanes[0] + lanes[1];
}
#endif

#if defined(TOVREK_MEDIA_AVX2)
// A frame's squares and crossings sixteen samples a step where the processor
// has it, the same sums in lanes twice as many. (A hop's squares stay with
// SSE2: forty or eighty samples gain nothing from the wider step.)
__attribute__((target("avx2"))) __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) __m256i add_squares_avx2(__m256i acc, __m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i pairs = _mm256_madd_epi16(v, v);
  return _mm256_add_epi64(
      acc, _mm256_add_epi64(_mm256_unpacklo_epi32(pairs, zero), _mm256_unpackhi_epi32(pairs, zero)));
}

// The 64-bit lanes as two, for the SSE2 steps after.
__attribute__((target("avx2"))) __m128i halves(__m256i acc) {
  return _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

// From sample `i` on, as the SSE2 loop does; `crossed` counts -1 a crossing.
__attribute__((target("avx2"))) size_t crossing_steps_avx2(const int16_t* x, size_t i, size_t n, __m128i& squares,
                                                           __m128i& crossed) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i wide_squares = zero, wide_crossed = zero;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = load16(x + i), b = load16(x + i - 1);
    const __m256i opposite = _mm256_cmpgt_epi16(zero, _mm256_xor_si256(a, b));
    const __m256i some_zero = _mm256_or_si256(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero));
    wide_crossed = _mm256_add_epi32(wide_crossed, _mm256_madd_epi16(_mm256_andnot_si256(some_zero, opposite), ones));
    wide_squares = add_squares_avx2(wide_squares, a);
  }
  squares = _mm_add_epi64(squares, halves(wide_squares));
  crossed = _mm_add_epi32(crossed, _mm_add_epi32(_mm256_castsi256_si128(wide_crossed),
                                                 _mm256_extracti128_si256(wide_crossed, 1)));
  return i;
}
#endif

}  // namespace

int64_t square_sum(std::span<const int16_t> samples) {
  const int16_t* x = samples.data();
  const size_t n = samples.size();
  int64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) acc = add_squares(acc, load8(x + i));
  sum = lane_total(acc);
#endif
  for (; i < n; ++i) sum += int32_t{x[i]} * x[i];
  return sum;
}

SquaresAndCrossings squares_and_crossings(std::span<const int16_t> samples) {
  const int16_t* x = samples.data();
  const size_t n = samples.size();
  SquaresAndCrossings out;
  if (n == 0) return out;
  out.squares = int32_t{x[0]} * x[0];
  size_t i = 1;
#if defined(__SSE2__)
  // Sample i against sample i - 1, eight at a time: opposite sign bits, and
  // neither of them zero. Each crossing lane adds -1 to a 32-bit count.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  __m128i squares = _mm_setzero_si128(), crossed = _mm_setzero_si128();
#if defined(TOVREK_MEDIA_AVX2)
  if (have_avx2()) i = crossing_steps_avx2(x, i, n, squares, crossed);
#endif
  for (; i + 8 <= n; i += 8) {
    const __m128i a = load8(x + i), b = load8(x + i - 1);
    const __m128i opposite = _mm_cmplt_epi16(_mm_xor_si128(a, b), zero);
    const __m128i some_zero = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    crossed = _mm_add_epi32(crossed, _mm_madd_epi16(_mm_andnot_si128(some_zero, opposite), ones));
    squares = add_squares(squares, a);
  }
  out.squares += lane_total(squares);
  int32_t lanes[4];
  std::memcpy(lanes, &crossed, sizeof lanes);
  out.crossings = size_t(-(int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3]));
#endif
  for (; i < n; ++i) {
    out.squares += int32_t{x[i]} * x[i];
    if (int32_t{x[i]} * x[i - 1] < 0) ++out.crossings;
  }
  return out;
}

}  // namespace tovrek::media
