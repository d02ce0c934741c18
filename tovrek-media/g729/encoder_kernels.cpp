// Encoder-only kernels: Levinson-Durbin, autocorrelation sums and filter
// distances for Annex B, the LSP weights and second-stage search, the gain
// quantiser's aligned differences and the pulse-pair searches.
#include "tovrek-media/g729/encoder_kernels.hpp"

#include <algorithm>

#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {
constexpr Word32 L_abs(Word32 L) { return L == MIN_32 ? MAX_32 : (L < 0 ? -L : L); }
}  // namespace

LevinsonResult levinson(const Word16* Rh, const Word16* Rl, LevinsonMemory& mem) {
  Word16 Ah[MP1]{}, Al[MP1]{}, Anh[MP1]{}, Anl[MP1]{};
  Word16 hi = 0, lo = 0, Kh = 0, Kl = 0, alp_h = 0, alp_l = 0;

  Word32 t1 = L_Comp(Rh[1], Rl[1]);
  Word32 t2 = L_abs(t1);
  Word32 t0 = Div_32(t2, Rh[0], Rl[0]);
  if (t1 > 0) t0 = L_negate(t0);
  L_Extract(t0, Kh, Kl);
  Word16 rc2 = 0;
  t0 = L_shr(t0, 4);
  L_Extract(t0, Ah[1], Al[1]);
  t0 = L_abs(Mpy_32(Kh, Kl, Kh, Kl));
  t0 = L_sub(MAX_32, t0);
  L_Extract(t0, hi, lo);
  t0 = Mpy_32(Rh[0], Rl[0], hi, lo);
  Word16 alp_exp = norm_l(t0);
  t0 = L_shl(t0, alp_exp);
  L_Extract(t0, alp_h, alp_l);

  for (int i = 2; i <= M; ++i) {
    t0 = 0;
    for (int j = 1; j < i; ++j) t0 = L_add(t0, Mpy_32(Rh[j], Rl[j], Ah[i - j], Al[i - j]));
    t0 = L_shl(t0, 4);
    t1 = L_Comp(Rh[i], Rl[i]);
    t0 = L_add(t0, t1);
    t1 = L_abs(t0);
    t2 = Div_32(t1, alp_h, alp_l);
    if (t0 > 0) t2 = L_negate(t2);
    t2 = L_shl(t2, alp_exp);
    L_Extract(t2, Kh, Kl);
    if (i == 2) rc2 = Kh;
    if (abs_s(Kh) > 32750) return {mem.a, mem.rc2, false, 0};
    for (int j = 1; j < i; ++j) {
      t0 = Mpy_32(Kh, Kl, Ah[i - j], Al[i - j]);
      t0 = L_add(t0, L_Comp(Ah[j], Al[j]));
      L_Extract(t0, Anh[j], Anl[j]);
    }
    t2 = L_shr(t2, 4);
    L_Extract(t2, Anh[i], Anl[i]);
    t0 = L_abs(Mpy_32(Kh, Kl, Kh, Kl));
    t0 = L_sub(MAX_32, t0);
    L_Extract(t0, hi, lo);
    t0 = Mpy_32(alp_h, alp_l, hi, lo);
    const Word16 n = norm_l(t0);
    t0 = L_shl(t0, n);
    L_Extract(t0, alp_h, alp_l);
    alp_exp = add(alp_exp, n);
    for (int j = 1; j <= i; ++j) {
      Ah[j] = Anh[j];
      Al[j] = Anl[j];
    }
  }
  LevinsonResult out{};
  out.a[0] = 4096;
  for (int i = 1; i <= M; ++i) out.a[i] = round(L_shl(L_Comp(Ah[i], Al[i]), 1));
  out.rc2 = rc2;
  out.computed = true;
  out.error = shr(alp_h, std::min<Word16>(alp_exp, 15));
  mem.a = out.a;
  mem.rc2 = rc2;
  return out;
}

AutocorrelationRecord sum_autocorrelations(const AutocorrelationRecord* records, int n) {
  Word16 sh0 = records[0].exponent;
  for (int i = 1; i < n; ++i) sh0 = std::min(sh0, records[i].exponent);
  sh0 = add(sh0, 14);
  Word32 T[MP1]{};
  for (int i = 0; i < n; ++i) {
    const Word16 s = sub(sh0, records[i].exponent);
    for (int j = 0; j < MP1; ++j) T[j] = L_add(T[j], L_shl(L_deposit_l(records[i].r[j]), s));
  }
  const Word16 k = norm_l(T[0]);
  AutocorrelationRecord out{};
  for (int j = 0; j < MP1; ++j) out.r[j] = extract_h(L_shl(T[j], k));
  out.exponent = add(sh0, sub(k, 16));
  return out;
}

AutocorrelationRecord lpc_autocorrelation(const LpFilter& a) {
  Word32 L = 0;
  for (int j = 0; j <= M; ++j) L = L_mac(L, a[j], a[j]);
  const Word16 e = norm_l(L);
  AutocorrelationRecord out{};
  out.r[0] = round(L_shl(L, e));
  for (int i = 1; i <= M; ++i) {
    L = 0;
    for (int j = 0; j <= M - i; ++j) L = L_mac(L, a[j], a[j + i]);
    out.r[i] = round(L_shl(L, e));
  }
  out.exponent = e;
  return out;
}

bool filter_distance_exceeds(const AutocorrelationRecord& R, const std::array<Word16, MP1>& acf, Word16 alpha,
                             Word16 threshold) {
  Word16 sh[2] = {0, 0};
  int turn = 1;
  Word32 L = 0;
  for (;;) {
    bool ov = false;
    L = L_shr(L_mult(shr(R.r[0], sh[0]), shr(acf[0], sh[1]), ov), 1, ov);
    for (int i = 1; i <= M; ++i) L = L_mac(L, shr(R.r[i], sh[0]), shr(acf[i], sh[1]), ov);
    if (!ov) break;
    sh[turn] = add(sh[turn], 1);
    turn = 1 - turn;
  }
  Word32 T = L_add(L_deposit_l(mult_r(alpha, threshold)), L_deposit_l(alpha));
  T = L_shl(T, sub(add(R.exponent, 9), add(sh[0], sh[1])));
  return L_sub(L, T) > 0;
}

Subframe target_correlation(const Word16* h, const Word16* x) {
  Word32 y[L_SUBFR];
  Word32 max = 0;
  // While the peak of x times the magnitude sum of h keeps every partial sum
  // within 32 bits, the chains are plain sums.
  int64_t peak = 0, weights = 0;
  for (int j = 0; j < L_SUBFR; ++j) {
    peak = std::max<int64_t>(peak, x[j] < 0 ? -int{x[j]} : x[j]);
    weights += h[j] < 0 ? -int{h[j]} : h[j];
  }
  const bool plain = 2 * peak * weights <= MAX_32;
  for (int i = 0; i < L_SUBFR; ++i) {
    Word32 s = 0;
    if (plain) {
      for (int j = i; j < L_SUBFR; ++j) s += Word32{x[j]} * h[j - i];
      s *= 2;
    } else {
      for (int j = i; j < L_SUBFR; ++j) s = L_mac(s, x[j], h[j - i]);
    }
    y[i] = s;
    max = std::max(max, L_abs(s));
  }
  Word16 j = norm_l(max);
  if (j > 16) j = 16;
  j = sub(18, j);
  Subframe d{};
  for (int i = 0; i < L_SUBFR; ++i) d[i] = extract_l(L_shr(y[i], j));
  return d;
}

Word16 lsp_search_half(const Lsf& buf, const Lsf& w, int offset) {
  Word16 index = 0;
  Word32 dmin = MAX_32;
  // With no negative weight every term mult(w, t) * t is at least 0, so the
  // chain is the exact sum capped at 32 bits.
  bool rising = true;
  for (int j = offset; j < offset + 5; ++j) rising = rising && w[j] >= 0;
  for (int k = 0; k < 32; ++k) {
    Word32 dist = 0;
    if (rising) {
      int64_t exact = 0;
      for (int j = offset; j < offset + 5; ++j) {
        const Word16 t = sub(buf[j], lspcb2[k][j]);
        exact += 2 * (int32_t{mult(w[j], t)} * t);
      }
      dist = static_cast<Word32>(std::min<int64_t>(exact, MAX_32));
    } else {
      for (int j = offset; j < offset + 5; ++j) {
        const Word16 t = sub(buf[j], lspcb2[k][j]);
        dist = L_mac(dist, mult(w[j], t), t);
      }
    }
    if (dist < dmin) {
      dmin = dist;
      index = static_cast<Word16>(k);
    }
  }
  return index;
}

Lsf lsf_weights(const Lsf& lsf) {
  Lsf b{};
  b[0] = sub(lsf[1], 9221);
  for (int i = 1; i < M - 1; ++i) b[i] = sub(sub(lsf[i + 1], lsf[i - 1]), 8192);
  b[M - 1] = sub(15485, lsf[M - 2]);
  Lsf w{};
  for (int i = 0; i < M; ++i) {
    if (b[i] > 0) {
      w[i] = 2048;
    } else {
      Word16 t = extract_h(L_shl(L_mult(b[i], b[i]), 2));
      t = extract_h(L_shl(L_mult(t, 20480), 2));
      w[i] = add(t, 2048);
    }
  }
  w[4] = extract_h(L_shl(L_mult(w[4], 19661), 1));
  w[5] = extract_h(L_shl(L_mult(w[5], 19661), 1));
  Word16 top = 0;
  for (Word16 v : w) top = std::max(top, v);
  const Word16 n = norm_s(top);
  for (Word16& v : w) v = shl(v, n);
  return w;
}

Mantissa aligned_difference(Word32 a, Word16 ea, Word32 b, Word16 eb, Word16 s) {
  Word32 D = 0;
  if (ea > eb) {
    D = L_sub(L_shr(a, add(sub(ea, eb), s)), L_shr(b, s));
  } else {
    D = L_sub(L_shr(a, s), L_shr(b, add(sub(eb, ea), s)));
  }
  const Word16 n = norm_l(D);
  return {extract_h(L_shl(D, n)), static_cast<Word16>(sub(add(sub(std::min(ea, eb), s), n), 16))};
}

// The pair searches' arithmetic in wider integers. Correlation entries are
// 16-bit, so every energy below is a sum of at most three terms that stays
// inside 32 bits before its last term, and the last can only saturate once:
// the chain of L_mac steps then equals one clamp of the exact sum.
namespace {

// round() of such a sum.
Word16 pulse_energy_round(int64_t exact) {
  return static_cast<Word16>(std::clamp<int64_t>(exact + 0x8000, MIN_32, MAX_32) >> 16);
}

// add() of two correlations.
Word16 pulse_correlation_add(Word16 a, Word16 b) {
  return static_cast<Word16>(std::clamp<Word32>(Word32{a} + b, MIN_16, MAX_16));
}

// mult(c, c): only -32768 squared reaches the cap.
Word16 pulse_correlation_square(Word16 c) { return static_cast<Word16>(std::min<Word32>((Word32{c} * c) >> 15, MAX_16)); }

// L_msu(L_mult(best_alp, sq), best_sq, alp) > 0: both products fit in 32
// bits (neither pairs -32768 with -32768) and a saturated difference keeps
// its sign, so it is a comparison of the products.
bool pulse_pair_beats(Word16 sq, Word16 alp, Word16 best_sq, Word16 best_alp) {
  return Word32{best_alp} * sq > Word32{best_sq} * alp;
}

}  // namespace

PairResult pulse_pair_search_first(const PulseSearchData& d, int ta, int tb) {
  PairResult best{ta, tb, -1, 1};
  int prev = -1;
  for (int pass = 0; pass < 2; ++pass) {
    Word16 max = -1;
    int i0 = ta;
    for (int j = ta; j < L_SUBFR; j += 5) {
      if (d.dn[j] > max && j != prev) {
        max = d.dn[j];
        i0 = j;
      }
    }
    prev = i0;
    const Word16 ps1 = d.dn[i0];
    // L_mult(rr, 8192), then L_mac by 16384 and 8192: only the last can saturate.
    const int64_t E1 = int64_t{d.rr[i0][i0]} * 16384;
    for (int i1 = tb; i1 < L_SUBFR; i1 += 5) {
      const Word16 ps2 = pulse_correlation_add(ps1, d.dn[i1]);
      const Word16 a = pulse_energy_round(E1 + int64_t{d.rr[i0][i1]} * 32768 + int64_t{d.rr[i1][i1]} * 16384);
      const Word16 sq2 = pulse_correlation_square(ps2);
      if (pulse_pair_beats(sq2, a, best.sq, best.alp)) {
        best.sq = sq2;
        best.alp = a;
        best.p = i0;
        best.q = i1;
        best.ps = ps2;
      }
    }
  }
  return best;
}

PairResult pulse_pair_search_second(const PulseSearchData& d, const PairResult& first, int tc, int td) {
  PairResult best{tc, td, -1, 1};
  const int p = first.p, q = first.q;
  // |E0| <= 2^29; with the three terms of E1 and the first of E2 the sum stays
  // below 2^31, so only E2's last term can saturate.
  const int64_t E0 = int64_t{first.alp} * 16384;
  Word16 v[L_SUBFR]{};
  for (int i3 = td; i3 < L_SUBFR; i3 += 5) {
    v[i3] = pulse_energy_round(int64_t{d.rr[p][i3]} * 16384 + int64_t{d.rr[q][i3]} * 16384 +
                               int64_t{d.rr[i3][i3]} * 8192);
  }
  for (int i2 = tc; i2 < L_SUBFR; i2 += 5) {
    const Word16 ps1 = pulse_correlation_add(first.ps, d.dn[i2]);
    const int64_t E1 =
        E0 + int64_t{d.rr[p][i2]} * 8192 + int64_t{d.rr[q][i2]} * 8192 + int64_t{d.rr[i2][i2]} * 4096;
    for (int i3 = td; i3 < L_SUBFR; i3 += 5) {
      const Word16 ps2 = pulse_correlation_add(ps1, d.dn[i3]);
      const Word16 a = pulse_energy_round(E1 + int64_t{d.rr[i2][i3]} * 8192 + int64_t{v[i3]} * 32768);
      const Word16 sq2 = pulse_correlation_square(ps2);
      if (pulse_pair_beats(sq2, a, best.sq, best.alp)) {
        best.sq = sq2;
        best.alp = a;
        best.p = i2;
        best.q = i3;
      }
    }
  }
  return best;
}

}  // namespace tovrek::media::g729
