// The encoder's LSP quantiser (switched MA prediction, two-stage VQ) and
// the interpolation of the quantised LSPs into the two subframe filters.
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

#include <algorithm>

namespace tovrek::media::g729 {

namespace {

Word16 first_stage(const Lsf& target) {
  Word16 cand = 0;
  Word32 dmin = MAX_32;
  for (int i = 0; i < 128; ++i) {
    // A sum of squares: its chain rises until it saturates, so it is the
    // exact sum capped at 32 bits.
    int64_t exact = 0;
    for (int j = 0; j < M; ++j) {
      const int32_t t = std::clamp<int32_t>(int32_t{target[j]} - lspcb1[i][j], MIN_16, MAX_16);
      exact += 2 * int64_t{t * t};
    }
    const Word32 d = static_cast<Word32>(std::min<int64_t>(exact, MAX_32));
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
