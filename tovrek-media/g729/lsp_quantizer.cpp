// The encoder's LSP quantiser (switched MA prediction, two-stage VQ) and
// the interpolation of the quantised LSPs into the two subframe filters.
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovrek::media::g729 {

namespace {

#if !defined(__SSE2__)
// The sum of squares of sub(target, codeword), capped as its L_mac chain is:
// its terms are never negative, so the chain rises until it saturates.
Word32 first_stage_distance(const Lsf& target, const int16_t* codeword) {
  int64_t exact = 0;
  for (int j = 0; j < M; ++j) {
    const int32_t t = std::clamp<int32_t>(int32_t{target[j]} - codeword[j], MIN_16, MAX_16);
    exact += 2 * int64_t{t * t};
  }
  return static_cast<Word32>(std::min<int64_t>(exact, MAX_32));
}
#else
// The same distance with SSE2 (part of every x86-64): a saturating 16-bit
// subtract is sub(), and each pair of squares (at most 2^31) is summed
// unsigned and widened to 64 bits before the pairs meet.
struct FirstStageTarget {
  __m128i low, high, high_mask;
  explicit FirstStageTarget(const Lsf& target)
      : low(_mm_loadu_si128(reinterpret_cast<const __m128i*>(target.data()))),
        high(_mm_loadu_si128(reinterpret_cast<const __m128i*>(target.data() + 2))),
        high_mask(_mm_set_epi16(-1, -1, 0, 0, 0, 0, 0, 0)) {}
};

Word32 first_stage_distance(const FirstStageTarget& t, const int16_t* codeword) {
  const __m128i d_low = _mm_subs_epi16(t.low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codeword)));
  const __m128i d_high =
      _mm_and_si128(_mm_subs_epi16(t.high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codeword + 2))), t.high_mask);
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs_low = _mm_madd_epi16(d_low, d_low);
  const __m128i pairs_high = _mm_madd_epi16(d_high, d_high);
  __m128i wide = _mm_add_epi64(_mm_unpacklo_epi32(pairs_low, zero), _mm_unpackhi_epi32(pairs_low, zero));
  wide = _mm_add_epi64(wide, _mm_unpackhi_epi32(pairs_high, zero));
  wide = _mm_add_epi64(wide, _mm_unpackhi_epi64(wide, wide));
  const auto exact = static_cast<int64_t>(_mm_cvtsi128_si64(wide));
  return static_cast<Word32>(std::min<int64_t>(2 * exact, MAX_32));
}
#endif

Word16 first_stage(const Lsf& target) {
#if defined(__SSE2__)
  const FirstStageTarget wide_target(target);
#endif
  Word16 cand = 0;
  Word32 dmin = MAX_32;
  for (int i = 0; i < 128; ++i) {
#if defined(__SSE2__)
    const Word32 d = first_stage_distance(wide_target, lspcb1[i]);
#else
    const Word32 d = first_stage_distance(target, lspcb1[i]);
#endif
    if (d < dmin) {
      dmin = d;
      cand = static_cast<Word16>(i);
    }
  }
  return cand;
}

}  // namespace

LspQuantized lsp_quantize(LsfQuantizerMemory& mem, const Lsf& lsp) {
  const Lsf lsf = lsp_to_lsf_q13(lsp);
  const Lsf w = lsf_weights(lsf);
  Word16 cand[2], lo[2], hi[2];
  Word32 dist[2];
  for (int mode = 0; mode < 2; ++mode) {
    const Lsf target = lsf_prediction_residual(mem, lsf, static_cast<Word16>(mode), fg, fg_sum_inv);
    cand[mode] = first_stage(target);
    Lsf rest{};
    for (int j = 0; j < M; ++j) rest[j] = sub(target[j], lspcb1[cand[mode]][j]);
    lo[mode] = lsp_search_half(rest, w, 0);
    hi[mode] = lsp_search_half(rest, w, 5);
    Lsf buf{};
    for (int j = 0; j < 5; ++j) buf[j] = add(lspcb1[cand[mode]][j], lspcb2[lo[mode]][j]);
    for (int j = 5; j < M; ++j) buf[j] = add(lspcb1[cand[mode]][j], lspcb2[hi[mode]][j]);
    lsf_expand(buf, 10);
    lsf_expand(buf, 5);
    Word32 d = 0;
    for (int j = 0; j < M; ++j) {
      const Word16 t = mult(sub(buf[j], target[j]), fg_sum[mode][j]);
      const Word16 t2 = extract_h(L_shl(L_mult(w[j], t), 4));
      d = L_mac(d, t2, t);
    }
    dist[mode] = d;
  }
  const int mode = dist[1] < dist[0] ? 1 : 0;
  LspQuantized out{};
  out.L0 = static_cast<Word16>(mode);
  out.L1 = cand[mode];
  out.L2 = lo[mode];
  out.L3 = hi[mode];
  out.lsp_q = lsf_to_lsp(lsf_decode(mem, out.L0, out.L1, out.L2, out.L3));
  return out;
}

std::array<LpFilter, 2> lsp_interpolate(Lsf& previous, const Lsf& lsp_q) {
  Lsf mid{};
  for (int i = 0; i < M; ++i) mid[i] = add(shr(previous[i], 1), shr(lsp_q[i], 1));
  previous = lsp_q;
  return {lsp_to_lpc(mid), lsp_to_lpc(lsp_q)};
}

}  // namespace tovrek::media::g729
