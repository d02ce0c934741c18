// Encoder LP analysis: windowed autocorrelation, lag window, LP-to-LSP
// conversion by Chebyshev evaluation on a grid, and the LSP-to-LSF forms.
#include <algorithm>

#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

Autocorrelation autocorrelation(std::span<const Word16, L_WINDOW> x) {
  Word16 y[L_WINDOW];
  for (int i = 0; i < L_WINDOW; ++i) y[i] = mult_r(x[i], hamwindow[i]);
  Autocorrelation out{};
  Word16 exponent = 1;
  Word32 sum = 0;
  for (;;) {
    bool ov = false;
    sum = L_mac_squares(1, y, L_WINDOW, ov);
    if (!ov) break;
    for (Word16& v : y) v = shr(v, 2);
    exponent = add(exponent, 4);
  }
  const Word16 norm = norm_l(sum);
  L_Extract(L_shl(sum, norm), out.r_h[0], out.r_l[0]);
  out.exponent = sub(exponent, norm);
  // Each lagged product sum is bounded by the energy (Cauchy-Schwarz), which
  // fits, so these chains never saturate: plain 32-bit sums.
  for (int k = 1; k <= 12; ++k) {
    Word32 s = 0;
    for (int j = 0; j < L_WINDOW - k; ++j) s += Word32{y[j]} * y[j + k];
    s *= 2;
    L_Extract(L_shl(s, norm), out.r_h[k], out.r_l[k]);
  }
  return out;
}

void lag_window(Autocorrelation& r) {
  for (int k = 1; k <= 12; ++k) {
    const Word32 x = Mpy_32(r.r_h[k], r.r_l[k], lag_h[k - 1], lag_l[k - 1]);
    L_Extract(x, r.r_h[k], r.r_l[k]);
  }
}

Word16 chebyshev_eval(Word16 x, const Word16* f, bool q10) {
  Word16 b2_h = q10 ? 128 : 256, b2_l = 0, b1_h = 0, b1_l = 0, b0_h = 0, b0_l = 0;
  const Word16 two_x = q10 ? 256 : 512;
  const Word16 unit = 4096;
  Word32 t0 = L_mult(x, two_x);
  t0 = L_mac(t0, f[1], unit);
  L_Extract(t0, b1_h, b1_l);
  for (int i = 2; i < 5; ++i) {
    t0 = Mpy_32_16(b1_h, b1_l, x);
    t0 = L_shl(t0, 1);
    t0 = L_mac(t0, b2_h, MIN_16);
    t0 = L_msu(t0, b2_l, 1);
    t0 = L_mac(t0, f[i], unit);
    L_Extract(t0, b0_h, b0_l);
    b2_l = b1_l;
    b2_h = b1_h;
    b1_l = b0_l;
    b1_h = b0_h;
  }
  t0 = Mpy_32_16(b1_h, b1_l, x);
  t0 = L_mac(t0, b2_h, MIN_16);
  t0 = L_msu(t0, b2_l, 1);
  t0 = L_mac(t0, f[5], 2048);
  t0 = L_shl(t0, q10 ? 7 : 6);
  Word16 cheb = extract_h(t0);
  if (cheb == MIN_16) cheb = -32767;
  return cheb;
}

Lsf lpc_to_lsp(const LpFilter& a, const Lsf& previous) {
  Word16 f1[6], f2[6];
  auto polynomials = [&](Word16 s, Word16 one) {
    bool ov = false;
    f1[0] = one;
    f2[0] = one;
    for (int i = 0; i < 5; ++i) {
      Word32 t0 = L_mult(a[i + 1], s, ov);
      t0 = L_mac(t0, a[M - i], s, ov);
      f1[i + 1] = sub(extract_h(t0), f1[i], ov);
      t0 = L_mult(a[i + 1], s, ov);
      t0 = L_msu(t0, a[M - i], s, ov);
      f2[i + 1] = add(extract_h(t0), f2[i], ov);
    }
    return ov;
  };
  bool q10 = false;
  if (polynomials(16384, 2048)) {
    polynomials(8192, 1024);
    q10 = true;
  }
  Lsf lsp{};
  int nf = 0;
  int ip = 0;
  const Word16* coef = f1;
  Word16 xlow = grid[0];
  Word16 ylow = chebyshev_eval(xlow, coef, q10);
  int j = 0;
  while (nf < M && j < 50) {
    ++j;
    Word16 xhigh = xlow, yhigh = ylow;
    xlow = grid[j];
    ylow = chebyshev_eval(xlow, coef, q10);
    if (L_mult(ylow, yhigh) > 0) continue;
    for (int i = 0; i < 2; ++i) {
      const Word16 xmid = add(shr(xlow, 1), shr(xhigh, 1));
      const Word16 ymid = chebyshev_eval(xmid, coef, q10);
      if (L_mult(ylow, ymid) <= 0) {
        yhigh = ymid;
        xhigh = xmid;
      } else {
        ylow = ymid;
        xlow = xmid;
      }
    }
    const Word16 x = sub(xhigh, xlow);
    Word16 y = sub(yhigh, ylow);
    Word16 xint = xlow;
    if (y != 0) {
      const Word16 sign = y;
      y = abs_s(y);
      const Word16 e = norm_s(y);
      y = shl(y, e);
      y = div_s(16383, y);
      Word32 t0 = L_mult(x, y);
      t0 = L_shr(t0, sub(20, e));
      y = extract_l(t0);
      if (sign < 0) y = negate(y);
      t0 = L_mult(ylow, y);
      t0 = L_shr(t0, 11);
      xint = sub(xlow, extract_l(t0));
    }
    lsp[nf++] = xint;
    xlow = xint;
    ip = 1 - ip;
    coef = ip ? f2 : f1;
    ylow = chebyshev_eval(xlow, coef, q10);
  }
  return nf < M ? previous : lsp;
}

Lsf lsp_to_lsf_q13(const Lsf& lsp) {
  Lsf lsf{};
  int ind = 63;
  for (int i = M - 1; i >= 0; --i) {
    while (table2[ind] < lsp[i]) {
      --ind;
      if (ind <= 0) break;
    }
    const Word16 offset = sub(lsp[i], table2[ind]);
    const Word32 L = L_mult(slope_acos[ind], offset);
    const Word16 freq = add(shl(static_cast<Word16>(ind), 9), extract_l(L_shr(L, 12)));
    lsf[i] = mult(freq, 25736);
  }
  return lsf;
}

Lsf lsp_to_normalised_lsf(const Lsf& lsp) {
  Lsf lsf{};
  int ind = 63;
  for (int i = M - 1; i >= 0; --i) {
    while (ind > 0 && table[ind] < lsp[i]) --ind;
    const Word32 L = L_mult(sub(lsp[i], table[ind]), slope[ind]);
    lsf[i] = add(round(L_shl(L, 3)), shl(static_cast<Word16>(ind), 8));
  }
  return lsf;
}

}  // namespace tovrek::media::g729
