// Adaptive post-filter (pitch stage, short-term stage with tilt compensation,
// gain control) and the 100 Hz output high-pass filter.
#include <algorithm>

#include "tovrek-media/g729/decoder.hpp"

namespace tovrek::media::g729 {

namespace {

constexpr Word16 gamma2_powers[M] = {18022, 9912, 5451, 2998, 1649, 907, 499, 274, 151, 83};
constexpr Word16 gamma1_powers[M] = {22938, 16057, 11240, 7868, 5508, 3856, 2699, 1889, 1322, 925};
constexpr int impulse_length = 22;

// The L_mac chain of a[n] * b[n] from 0 over 40 terms whose magnitudes are at
// most `largest`: while 80 * largest^2 stays within 32 bits no step can
// saturate, and the plain sum is the chain's.
Word32 correlation(const Word16* a, const Word16* b, int largest) {
  Word32 c = 0;
  if (int64_t{2} * L_SUBFR * largest * largest <= MAX_32) {
    for (int n = 0; n < L_SUBFR; ++n) c += Word32{a[n]} * b[n];
    return c * 2;
  }
  for (int n = 0; n < L_SUBFR; ++n) c = L_mac(c, a[n], b[n]);
  return c;
}

LpFilter weight(const LpFilter& a, const Word16* powers) {
  LpFilter w{};
  w[0] = a[0];
  for (int i = 1; i <= M; ++i) w[i] = round(L_mult(a[i], powers[i - 1]));
  return w;
}

// Long-term stage on the residual history (143 past samples, then 40 current).
void pitch_stage(const std::array<Word16, PIT_MAX + L_SUBFR>& res, Word16 lag, Word16* out) {
  constexpr int cur = PIT_MAX;
  std::array<Word16, PIT_MAX + L_SUBFR> scaled{};
  int largest = 0;
  for (std::size_t i = 0; i < res.size(); ++i) {
    scaled[i] = shr(res[i], 2);
    largest = std::max(largest, scaled[i] < 0 ? -int{scaled[i]} : int{scaled[i]});
  }
  const int t = std::min<int>(lag, PIT_MAX - 3);
  Word32 best_corr = MIN_32;
  int best = t - 3;
  for (int d = t - 3; d <= t + 3; ++d) {
    const Word32 c = correlation(&scaled[cur], &scaled[cur - d], largest);
    if (c > best_corr) {
      best_corr = c;
      best = d;
    }
  }
  // An anti-correlated past is no pitch at all: it counts as zero correlation,
  // which switches the stage off below.
  if (best_corr < 0) best_corr = 0;
  const Word32 ed = L_mac_squares(1, &scaled[cur - best], L_SUBFR);
  const Word32 e0 = L_mac_squares(1, &scaled[cur], L_SUBFR);
  const Word32 m = std::max({best_corr, ed, e0});
  const Word16 j = norm_l(m);
  const Word16 cmax = round(L_shl(best_corr, j));
  const Word16 en = round(L_shl(ed, j));
  const Word16 en0 = round(L_shl(e0, j));
  if (L_mult(cmax, cmax) < L_shr(L_mult(en, en0), 1)) {
    // Prediction gain below 3 dB: the stage is off.
    std::copy(res.begin() + cur, res.end(), out);
    return;
  }
  Word16 g0 = 0, g = 0;
  if (cmax > en) {
    g0 = 21845;
    g = 10923;
  } else {
    const Word16 c4 = shr(cmax, 2);
    g = div_s(c4, add(shr(en, 1), c4));
    g0 = sub(32767, g);
  }
  for (int n = 0; n < L_SUBFR; ++n) out[n] = add(mult(g0, res[cur + n]), mult(g, res[cur + n - best]));
}

}  // namespace

void G729Decoder::post_filter(Frame& out, const LpFilter& a1, const LpFilter& a2, const std::array<Word16, 90>& syn,
                              std::optional<Word16> lag1, std::optional<Word16> lag2) {
  Frame pst{};
  for (int s = 0; s < 2; ++s) {
    const LpFilter& a = s == 0 ? a1 : a2;
    const std::optional<Word16> lag = s == 0 ? lag1 : lag2;
    const LpFilter ap3 = weight(a, gamma2_powers);
    const LpFilter ap4 = weight(a, gamma1_powers);

    residual_filter(ap3, syn, static_cast<std::size_t>(M + L_SUBFR * s), &pf_residual[PIT_MAX]);

    Word16 x[L_SUBFR];
    if (lag) {
      pitch_stage(pf_residual, *lag, x);
    } else {
      std::copy(pf_residual.begin() + PIT_MAX, pf_residual.end(), x);
    }

    // Tilt compensation from the impulse response of Ap3(z)/Ap4(z).
    Word16 h_in[impulse_length] = {};
    std::copy(ap3.begin(), ap3.end(), h_in);
    Word16 h[impulse_length];
    const Word16 zeros[M] = {};
    synthesis_filter(ap4, h_in, impulse_length, zeros, h);
    const Word16 r0 = extract_h(L_mac_squares(0, h, impulse_length));
    Word32 L = 0;
    for (int i = 0; i < impulse_length - 1; ++i) L = L_mac(L, h[i], h[i + 1]);
    const Word16 r1 = extract_h(L);
    const Word16 k = r1 <= 0 ? Word16{0} : div_s(mult(r1, 26214), r0);
    const Word16 last = x[L_SUBFR - 1];
    for (int n = L_SUBFR - 1; n > 0; --n) x[n] = sub(x[n], mult(k, x[n - 1]));
    x[0] = sub(x[0], mult(k, pf_tilt_memory));
    pf_tilt_memory = last;

    // Short-term stage.
    Word16* y = &pst[L_SUBFR * s];
    synthesis_filter(ap4, x, L_SUBFR, pf_synthesis_memory.data(), y);
    std::copy(y + L_SUBFR - M, y + L_SUBFR, pf_synthesis_memory.begin());

    // Gain control towards the level of the unfiltered synthesis.
    const Word16* in = &syn[M + L_SUBFR * s];
    Word16 quarter[L_SUBFR];
    for (int n = 0; n < L_SUBFR; ++n) quarter[n] = shr(y[n], 2);
    const Word32 s_out = L_mac_squares(0, quarter, L_SUBFR);
    if (s_out == 0) {
      pf_gain = 0;
    } else {
      const Word16 e = static_cast<Word16>(norm_l(s_out) - 1);
      const Word16 gain_out = round(L_shl(s_out, e));
      for (int n = 0; n < L_SUBFR; ++n) quarter[n] = shr(in[n], 2);
      const Word32 s_in = L_mac_squares(0, quarter, L_SUBFR);
      Word16 g0 = 0;
      if (s_in != 0) {
        const Word16 i = norm_l(s_in);
        const Word16 gain_in = round(L_shl(s_in, i));
        Word32 r = L_shl(L_deposit_l(div_s(gain_out, gain_in)), 7);
        r = L_shr(r, static_cast<Word16>(e - i));
        if (r <= 0) {
          g0 = 3275;
        } else {
          g0 = mult(round(L_shl(Inv_sqrt(r), 9)), 3276);
        }
      }
      Word16 g = pf_gain;
      for (int n = 0; n < L_SUBFR; ++n) {
        g = add(mult(g, 29491), g0);
        y[n] = extract_h(L_shl(L_mult(y[n], g), 3));
      }
      pf_gain = g;
    }

    std::copy(pf_residual.begin() + L_SUBFR, pf_residual.end(), pf_residual.begin());
  }

  // Output high-pass at 100 Hz; its gain of 2 restores the level halved at the encoder.
  for (int n = 0; n < L_FRAME; ++n) {
    const Word16 x0 = pst[n];
    Word32 acc = L_add(Mpy_32_16(hp_y1, 15836), Mpy_32_16(hp_y2, -7667));
    acc = L_mac(acc, x0, 7699);
    acc = L_mac(acc, hp_x1, -15398);
    acc = L_mac(acc, hp_x2, 7699);
    acc = L_shl(acc, 2);
    out[n] = round(L_shl(acc, 1));
    hp_y2 = hp_y1;
    hp_y1 = acc;
    hp_x2 = hp_x1;
    hp_x1 = x0;
  }

  std::copy(excitation.begin() + L_FRAME, excitation.end(), excitation.begin());
}

}  // namespace tovrek::media::g729
