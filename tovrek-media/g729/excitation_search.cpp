// Per-subframe analysis by synthesis: closed-loop fractional pitch, the
// algebraic codebook's depth-first pulse search and the conjugate-structure
// gain quantiser, with the taming of unstable pitch gains.
#include <algorithm>

#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {

int peak(const Word16* v) {
  int p = 0;
  for (int i = 0; i < L_SUBFR; ++i) p = std::max(p, v[i] < 0 ? -int{v[i]} : int{v[i]});
  return p;
}

// Whether 40-term L_mac chains over values with these peaks cannot saturate:
// then they are plain 32-bit sums.
bool plain_sums(int peak_a, int peak_b) { return 2 * L_SUBFR * int64_t{peak_a} * peak_b <= MAX_32; }

Word32 dot(const Word16* a, const Word16* b) {
  Word32 s = 0;
  if (plain_sums(peak(a), peak(b))) {
    for (int i = 0; i < L_SUBFR; ++i) s += Word32{a[i]} * b[i];
    return s * 2;
  }
  for (int i = 0; i < L_SUBFR; ++i) s = L_mac(s, a[i], b[i]);
  return s;
}

// y = x convolved with h, 40 samples.
void convolve(const Word16* x, const Word16* h, Word16* y) {
  if (plain_sums(peak(x), peak(h))) {
    // No partial sum can wrap, so the order of the terms is free: add each
    // input's scaled copy of h to every output it reaches.
    Word32 acc[L_SUBFR]{};
    for (int i = 0; i < L_SUBFR; ++i) {
      const Word32 xi = x[i];
      for (int n = i; n < L_SUBFR; ++n) acc[n] += xi * h[n - i];
    }
    for (int n = 0; n < L_SUBFR; ++n) y[n] = extract_h(L_shl(acc[n] * 2, 3));
    return;
  }
  for (int n = 0; n < L_SUBFR; ++n) {
    Word32 s = 0;
    for (int i = 0; i <= n; ++i) s = L_mac(s, x[i], h[n - i]);
    y[n] = extract_h(L_shl(s, 3));
  }
}

// Pitch gain (Q14) and the normalised <y1,y1> and <x,y1> with their exponents.
struct PitchGain {
  Word16 gain;
  Word16 yy, exp_yy, xy, exp_xy;
};

PitchGain pitch_gain(const Word16* xn, const Word16* y1) {
  Word16 scaled[L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) scaled[i] = shr(y1[i], 2);
  PitchGain g{};
  bool ov = false;
  Word32 s = L_mac_squares(1, y1, L_SUBFR, ov);
  Word16 exp_yy = 0, exp_xy = 0;
  if (!ov) {
    exp_yy = norm_l(s);
    g.yy = round(L_shl(s, exp_yy));
  } else {
    s = L_mac_squares(1, scaled, L_SUBFR);
    exp_yy = norm_l(s);
    g.yy = round(L_shl(s, exp_yy));
    exp_yy = sub(exp_yy, 4);
  }
  ov = false;
  s = 0;
  for (int i = 0; i < L_SUBFR; ++i) s = L_mac(s, xn[i], y1[i], ov);
  if (!ov) {
    exp_xy = norm_l(s);
    g.xy = round(L_shl(s, exp_xy));
  } else {
    s = 0;
    for (int i = 0; i < L_SUBFR; ++i) s = L_mac(s, xn[i], scaled[i]);
    exp_xy = norm_l(s);
    g.xy = round(L_shl(s, exp_xy));
    exp_xy = sub(exp_xy, 2);
  }
  g.exp_yy = sub(15, exp_yy);
  g.exp_xy = sub(15, exp_xy);
  if (g.xy < 4) {
    g.exp_xy = -15;
    g.gain = 0;
    return g;
  }
  Word16 gain = div_s(shr(g.xy, 1), g.yy);
  gain = shr(gain, sub(exp_xy, exp_yy));
  g.gain = std::min<Word16>(gain, 19661);
  return g;
}

bool taming_needed(const TamingMemory& mem, Word16 t0, Word16 frac) {
  const Word16 t1 = frac > 0 ? add(t0, 1) : t0;
  Word16 i = sub(t1, L_SUBFR + 10);
  if (i < 0) i = 0;
  const Word16 zone1 = tab_zone[i];
  const Word16 zone2 = tab_zone[add(t1, 8)];
  Word32 maxloc = -1;
  for (int z = zone2; z >= zone1; --z) maxloc = std::max(maxloc, mem[z]);
  return maxloc > 983040000;
}

// The correlation matrix of h (scaled) with the pulse signs applied.
void prepare_pulse_search(const Word16* H, PulseSearchData& d, std::array<Word16, L_SUBFR>& sign) {
  Word16 h[L_SUBFR];
  Word32 cor = 0;
  for (int i = 0; i < L_SUBFR; ++i) cor = L_mac(cor, H[i], H[i]);
  if (extract_h(cor) > 32000) {
    for (int i = 0; i < L_SUBFR; ++i) h[i] = shr(H[i], 1);
  } else {
    const Word16 k = shr(norm_l(cor), 1);
    for (int i = 0; i < L_SUBFR; ++i) h[i] = shl(H[i], k);
  }
  for (int i = 0; i < L_SUBFR; ++i) {
    if (d.dn[i] >= 0) {
      sign[i] = MAX_16;
    } else {
      sign[i] = MIN_16;
      d.dn[i] = negate(d.dn[i]);
    }
  }
  // rr[i][i+k]: running sums of h[n]h[n+k] up to n = 39 - (i + k). Each is
  // bounded by the energy of h (Cauchy-Schwarz); when that fits in 32 bits no
  // chain can saturate and the running sums are plain.
  bool saturates = false;
  L_mac_squares(0, h, L_SUBFR, saturates);
  const bool plain = !saturates;
  int unit_sign[L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) unit_sign[i] = sign[i] >= 0 ? 1 : -1;
  for (int k = 0; k < L_SUBFR; ++k) {
    Word32 sums[L_SUBFR];
    if (plain) {
      Word32 s = 0;
      for (int n = 0; n + k < L_SUBFR; ++n) sums[n] = s += 2 * (Word32{h[n]} * h[n + k]);
    } else {
      Word32 s = 0;
      for (int n = 0; n + k < L_SUBFR; ++n) sums[n] = s = L_mac(s, h[n], h[n + k]);
    }
    // Positions k apart lie on the same track exactly when k is a multiple of
    // 5; other pairs take mult by MAX_16 (same signs) or MIN_16 (opposite),
    // here as one product: 32768 leaves v as it is, and only -32768 * MIN_16
    // reaches the cap.
    const bool signed_pair = k % 5 != 0;
    for (int n = 0; n + k < L_SUBFR; ++n) {
      const int j = L_SUBFR - 1 - n;  // later position of the pair
      const int i = j - k;
      const Word32 factor = signed_pair ? (unit_sign[i] * unit_sign[j] * 65535 - 1) >> 1 : 32768;
      const Word16 v = static_cast<Word16>(std::min<Word32>((Word32{extract_h(sums[n])} * factor) >> 15, MAX_16));
      d.rr[i][j] = v;
      d.rr[j][i] = v;
    }
  }
}

struct Codeword {
  Word16 index, sign;
};

Codeword fixed_codebook(const Word16* x2, Word16* h, Word16 t0, Word16 sharp, Word16* code, Word16* y2) {
  const Word16 sharp2 = shl(sharp, 1);
  if (t0 < L_SUBFR) {
    for (int i = t0; i < L_SUBFR; ++i) h[i] = add(h[i], mult(h[i - t0], sharp2));
  }
  PulseSearchData d;
  d.dn = target_correlation(h, x2);
  std::array<Word16, L_SUBFR> sign{};
  prepare_pulse_search(h, d, sign);

  Word16 psk = -1, alpk = 1;
  int ip[4] = {0, 1, 2, 3};
  auto consider = [&](const PairResult& r, int a, int pa, int b, int pb, int c, int pc, int dd, int pd) {
    if (L_msu(L_mult(alpk, r.sq), psk, r.alp) > 0) {
      psk = r.sq;
      alpk = r.alp;
      ip[a] = pa;
      ip[b] = pb;
      ip[c] = pc;
      ip[dd] = pd;
    }
  };
  for (int track = 3; track < 5; ++track) {
    const PairResult a = pulse_pair_search_first(d, 2, track);
    const PairResult b = pulse_pair_search_second(d, a, 0, 1);
    consider(b, 2, a.p, 3, a.q, 0, b.p, 1, b.q);
    const PairResult c = pulse_pair_search_first(d, track, 0);
    const PairResult e = pulse_pair_search_second(d, c, 1, 2);
    consider(e, 3, c.p, 0, c.q, 1, e.p, 2, e.q);
  }
  std::fill(code, code + L_SUBFR, Word16{0});
  std::fill(y2, y2 + L_SUBFR, Word16{0});
  Word16 s = 0;
  for (int k = 0; k < 4; ++k) {
    const bool positive = sign[ip[k]] > 0;
    code[ip[k]] = shr(sign[ip[k]], 2);
    for (int i = ip[k], j = 0; i < L_SUBFR; ++i, ++j) y2[i] = positive ? add(y2[i], h[j]) : sub(y2[i], h[j]);
    if (positive) s = static_cast<Word16>(s | (1 << k));
  }
  const int j = ip[3] % 5 - 3;
  const Word16 index =
      static_cast<Word16>(ip[0] / 5 + 8 * (ip[1] / 5) + 64 * (ip[2] / 5) + 512 * (2 * (ip[3] / 5) + j));
  if (t0 < L_SUBFR) {
    for (int i = t0; i < L_SUBFR; ++i) code[i] = add(code[i], mult(code[i - t0], sharp2));
  }
  return {index, s};
}

// The conjugate-structure gain quantiser; answers codebook indices (before mapping).
struct GainChoice {
  int i1, i2;
};

GainChoice quantize_gains(const std::array<Word16, 4>& past, const Word16* code, const Word16 g_coeff[5],
                          const Word16 exp_coeff[5], bool tame) {
  const PredictedGain pg = gain_predict(past, code);
  const Word16 gcode0 = pg.mantissa;
  const Word16 exp_gcode0 = negate(pg.exponent);

  Mantissa den = aligned_difference(L_mult(g_coeff[0], g_coeff[2]), add(add(exp_coeff[0], exp_coeff[2]), -1),
                                    L_mult(g_coeff[4], g_coeff[4]), add(add(exp_coeff[4], exp_coeff[4]), 1), 0);
  const Word16 inv_denom = negate(div_s(16384, den.m));
  const Word16 exp_inv_denom = sub(14 + 15, den.exponent);

  Word16 best_gain[2];
  Mantissa num = aligned_difference(L_mult(g_coeff[2], g_coeff[1]), add(exp_coeff[2], exp_coeff[1]),
                                    L_mult(g_coeff[3], g_coeff[4]), add(add(exp_coeff[3], exp_coeff[4]), 1), 1);
  Word16 sft = sub(add(num.exponent, exp_inv_denom), 9 + 16 - 1);
  best_gain[0] = extract_h(L_shr(L_mult(num.m, inv_denom), sft));
  if (tame && best_gain[0] > 481) best_gain[0] = 481;
  num = aligned_difference(L_mult(g_coeff[0], g_coeff[3]), add(exp_coeff[0], exp_coeff[3]),
                           L_mult(g_coeff[1], g_coeff[4]), add(add(exp_coeff[1], exp_coeff[4]), 1), 1);
  sft = sub(add(num.exponent, exp_inv_denom), 2 + 16 - 1);
  best_gain[1] = extract_h(L_shr(L_mult(num.m, inv_denom), sft));

  Word16 gcode0_org = 0;
  if (exp_gcode0 >= 4) {
    gcode0_org = shr(gcode0, sub(exp_gcode0, 4));
  } else {
    gcode0_org = extract_h(L_shl(L_deposit_l(gcode0), sub(4 + 16, exp_gcode0)));
  }

  // Preselection.
  const Word32 L_cfbg = L_mult(coef[0][0], best_gain[0]);
  Word32 L_acc = L_add(L_cfbg, L_shr(L_coef[1][1], 15));
  Word16 acc_h = extract_h(L_acc);
  Word32 L_preg = L_mult(acc_h, gcode0_org);
  L_acc = L_sub(L_shl(L_deposit_l(best_gain[1]), 7), L_preg);
  acc_h = extract_h(L_shl(L_acc, 2));
  const Word32 L_tmp_x = L_mult(acc_h, -17103);
  L_acc = L_sub(L_cfbg, L_shr(L_coef[0][1], 10));
  acc_h = mult(extract_h(L_acc), gcode0_org);
  const Word32 L_tmp = L_mult(acc_h, coef[1][0]);
  L_preg = L_mult(coef[0][0], best_gain[1]);
  L_acc = L_sub(L_tmp, L_shr(L_preg, 3));
  acc_h = extract_h(L_shl(L_acc, 2));
  const Word32 L_tmp_y = L_mult(acc_h, -17103);
  int cand1 = 0, cand2 = 0;
  const bool positive = gcode0_org > 0;
  auto beyond = [&](Word32 v, Word16 thr, Word16 sh) {
    const Word32 d = L_sub(v, L_shr(L_mult(thr, gcode0_org), sh));
    return positive ? d > 0 : d < 0;
  };
  while (cand1 < 4 && beyond(L_tmp_y, thr1[cand1], 3)) ++cand1;
  while (cand2 < 8 && beyond(L_tmp_x, thr2[cand2], 5)) ++cand2;

  // Align the coefficients.
  Word16 exp_min[5];
  exp_min[0] = add(exp_coeff[0], 13);
  exp_min[1] = add(exp_coeff[1], 14);
  exp_min[2] = add(exp_coeff[2], sub(shl(exp_gcode0, 1), 21));
  exp_min[3] = add(exp_coeff[3], sub(exp_gcode0, 3));
  exp_min[4] = add(exp_coeff[4], sub(exp_gcode0, 4));
  Word16 e_min = *std::min_element(exp_min, exp_min + 5);
  Word16 ch[5], cl[5];
  for (int i = 0; i < 5; ++i) L_Extract(L_shr(L_deposit_h(g_coeff[i]), sub(exp_min[i], e_min)), ch[i], cl[i]);

  Word32 dmin = MAX_32;
  GainChoice best{cand1, cand2};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) {
      const Word16 g_pitch = add(gbk1[cand1 + i][0], gbk2[cand2 + j][0]);
      if (tame && g_pitch >= 16383) continue;
      const Word32 sum = L_add(L_deposit_l(gbk1[cand1 + i][1]), L_deposit_l(gbk2[cand2 + j][1]));
      const Word16 t = extract_l(L_shr(sum, 1));
      const Word16 g_code = mult(gcode0, t);
      const Word16 g2_pitch = mult(g_pitch, g_pitch);
      const Word16 g2_code = mult(g_code, g_code);
      const Word16 g_pit_cod = mult(g_code, g_pitch);
      Word32 L = Mpy_32_16(ch[0], cl[0], g2_pitch);
      L = L_add(L, Mpy_32_16(ch[1], cl[1], g_pitch));
      L = L_add(L, Mpy_32_16(ch[2], cl[2], g2_code));
      L = L_add(L, Mpy_32_16(ch[3], cl[3], g_code));
      L = L_add(L, Mpy_32_16(ch[4], cl[4], g_pit_cod));
      if (L_sub(L, dmin) < 0) {
        dmin = L;
        best = {cand1 + i, cand2 + j};
      }
    }
  }
  return best;
}

}  // namespace

SubframeIndices search_subframe(G729Encoder& enc, int sub_index, const LpFilter& ap, Word16& t0_min,
                                Word16& t0_max) {
  const int s = sub_index * L_SUBFR;
  const int pos = EXC_HISTORY + s;
  Word16* exc = &enc.excitation[static_cast<std::size_t>(pos)];
  SubframeIndices out{};

  // The weighted synthesis filter's impulse response and the target signal.
  Word16 h[L_SUBFR]{};
  {
    Word16 impulse[L_SUBFR]{};
    impulse[0] = 4096;
    const Word16 zero[M]{};
    synthesis_filter(ap, impulse, L_SUBFR, zero, h);
  }
  Word16 xn[L_SUBFR];
  synthesis_filter(ap, exc, L_SUBFR, enc.target_memory.data(), xn);

  // Closed-loop pitch search around the open-loop estimate.
  const Subframe dn = target_correlation(h, xn);
  Word32 max = MIN_32;
  Word16 t0 = t0_min;
  for (Word16 t = t0_min; t <= t0_max; ++t) {
    const Word32 c = dot(dn.data(), exc - t);
    if (L_sub(c, max) > 0) {
      max = c;
      t0 = t;
    }
  }
  Word16 frac = 0;
  adaptive_codebook(enc.excitation, pos, t0, 0);
  max = dot(dn.data(), exc);
  if (!(sub_index == 0 && t0 > 84)) {
    Word16 kept[L_SUBFR];
    std::copy(exc, exc + L_SUBFR, kept);
    adaptive_codebook(enc.excitation, pos, t0, -1);
    Word32 c = dot(dn.data(), exc);
    if (L_sub(c, max) > 0) {
      max = c;
      frac = -1;
      std::copy(exc, exc + L_SUBFR, kept);
    }
    adaptive_codebook(enc.excitation, pos, t0, 1);
    c = dot(dn.data(), exc);
    if (L_sub(c, max) > 0) {
      frac = 1;
    } else {
      std::copy(kept, kept + L_SUBFR, exc);
    }
  }

  // The lag's index, and the search range of the next subframe.
  if (sub_index == 0) {
    out.lag_index = t0 <= 85 ? add(sub(static_cast<Word16>(3 * t0), 58), frac) : add(t0, 112);
    Word16 p = shr(out.lag_index, 1);
    Word16 sum = 1;
    for (int i = 0; i <= 5; ++i) {
      p = shr(p, 1);
      sum = add(sum, static_cast<Word16>(p & 1));
    }
    out.parity = static_cast<Word16>(sum & 1);
    t0_min = std::max<Word16>(sub(t0, 5), PIT_MIN);
    t0_max = add(t0_min, 9);
    if (t0_max > PIT_MAX) {
      t0_max = PIT_MAX;
      t0_min = PIT_MAX - 9;
    }
  } else {
    out.lag_index = add(add(static_cast<Word16>(3 * sub(t0, t0_min)), 2), frac);
  }

  // The pitch gain, bounded while taming is on, and the target left for the fixed codebook.
  Word16 y1[L_SUBFR];
  convolve(exc, h, y1);
  const PitchGain pg = pitch_gain(xn, y1);
  Word16 gain_pit = pg.gain;
  const bool tame = taming_needed(enc.taming, t0, frac);
  if (tame && gain_pit > 15564) gain_pit = 15564;
  Word16 xn2[L_SUBFR];
  for (int i = 0; i < L_SUBFR; ++i) xn2[i] = sub(xn[i], extract_h(L_shl(L_mult(y1[i], gain_pit), 1)));

  // The fixed-codebook search.
  Word16 code[L_SUBFR], y2[L_SUBFR];
  const Codeword cw = fixed_codebook(xn2, h, t0, enc.sharp, code, y2);
  out.C = cw.index;
  out.S = cw.sign;

  // Gain quantisation.
  Word16 g_coeff[5], exp_coeff[5];
  g_coeff[0] = pg.yy;
  exp_coeff[0] = negate(pg.exp_yy);
  g_coeff[1] = negate(pg.xy);
  exp_coeff[1] = negate(add(pg.exp_xy, 1));
  {
    Word16 scaled[L_SUBFR];
    for (int i = 0; i < L_SUBFR; ++i) scaled[i] = shr(y2[i], 3);
    Word32 L = L_mac_squares(1, scaled, L_SUBFR);
    Word16 e = norm_l(L);
    g_coeff[2] = round(L_shl(L, e));
    exp_coeff[2] = add(e, 19 - 16);
    L = 1;
    for (int i = 0; i < L_SUBFR; ++i) L = L_mac(L, xn[i], scaled[i]);
    e = norm_l(L);
    g_coeff[3] = negate(round(L_shl(L, e)));
    exp_coeff[3] = sub(add(e, 10 - 16), 1);
    L = 1;
    for (int i = 0; i < L_SUBFR; ++i) L = L_mac(L, y1[i], scaled[i]);
    e = norm_l(L);
    g_coeff[4] = round(L_shl(L, e));
    exp_coeff[4] = sub(add(e, 10 - 16), 1);
  }
  const GainChoice gc = quantize_gains(enc.past_energy, code, g_coeff, exp_coeff, tame);
  out.GA = map1[gc.i1];
  out.GB = map2[gc.i2];
  const DecodedGains g = gain_decode(enc.past_energy, out.GA, out.GB, code);

  // Pitch sharpening, the excitation, and the taming and target memories for the next subframe.
  enc.sharp = std::clamp<Word16>(g.pitch, 3277, 13017);
  for (int i = 0; i < L_SUBFR; ++i) {
    Word32 L = L_mult(exc[i], g.pitch);
    L = L_mac(L, code[i], g.code);
    exc[i] = round(L_shl(L, 1));
  }
  update_taming(enc.taming, g.pitch, t0);
  for (int i = L_SUBFR - M, j = 0; i < L_SUBFR; ++i, ++j) {
    const Word16 a = extract_h(L_shl(L_mult(y1[i], g.pitch), 1));
    const Word16 b = extract_h(L_shl(L_mult(y2[i], g.code), 2));
    enc.target_memory[static_cast<std::size_t>(j)] = sub(xn[i], add(a, b));
  }
  out.t0 = t0;
  out.frac = frac;
  out.tamed = tame;
  return out;
}

}  // namespace tovrek::media::g729
