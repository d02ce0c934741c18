// Conversions between LSFs, LSPs and LP coefficients.
#include "tovrek-media/g729/kernels.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

std::array<Word32, 6> lsp_polynomial(const Word16* p) {
  std::array<Word32, 6> f{};
  f[0] = 0x01000000;
  f[1] = L_msu(0, p[0], 512);
  for (int i = 2; i <= 5; ++i) {
    // Multiplying by (1 - 2q z^-1 + z^-2) updates f[i] down to f[2]; f[i] starts
    // as its mirror f[i-2] of the shorter polynomial.
    f[i] = f[i - 2];
    for (int j = i; j >= 2; --j) {
      Word32 t = L_shl(Mpy_32_16(f[j - 1], p[i - 1]), 1);
      f[j] = L_sub(L_add(f[j], f[j - 2]), t);
    }
    f[1] = L_msu(f[1], p[i - 1], 512);
  }
  return f;
}

LpFilter lsp_to_lpc(const Lsf& lsp) {
  Word16 even[5], odd[5];
  for (int i = 0; i < 5; ++i) {
    even[i] = lsp[2 * i];
    odd[i] = lsp[2 * i + 1];
  }
  auto f1 = lsp_polynomial(even);
  auto f2 = lsp_polynomial(odd);
  for (int i = 5; i >= 1; --i) {
    f1[i] = L_add(f1[i], f1[i - 1]);
    f2[i] = L_sub(f2[i], f2[i - 1]);
  }
  LpFilter a{};
  a[0] = 4096;
  for (int i = 1; i <= 5; ++i) {
    a[i] = extract_l(L_shr_r(L_add(f1[i], f2[i]), 13));
    a[11 - i] = extract_l(L_shr_r(L_sub(f1[i], f2[i]), 13));
  }
  return a;
}

Lsf lsf_to_lsp(const Lsf& lsf) {
  Lsf lsp{};
  for (int i = 0; i < M; ++i) {
    Word16 freq = mult(lsf[i], 20861);  // 1/pi in Q16: the LSF as a fraction of the table
    Word16 ind = shr(freq, 8);
    if (ind > 63) ind = 63;
    if (ind < 0) ind = 0;
    Word16 offset = static_cast<Word16>(freq & 0x00FF);
    Word32 L = L_mult(slope_cos[ind], offset);
    lsp[i] = add(table2[ind], extract_l(L_shr(L, 13)));
  }
  return lsp;
}

}  // namespace tovrek::media::g729
