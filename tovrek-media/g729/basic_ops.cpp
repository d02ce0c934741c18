// The table-driven operators: logarithm, power, inverse square root, and the
// 32-bit division built on them.
#include "tovrek-media/g729/basic_ops.hpp"

#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

Word32 Div_32(Word32 L_num, Word16 denom_hi, Word16 denom_lo) {
  // 1/denom by one Newton step from the 16-bit approximation, then the product.
  Word16 approx = div_s(0x3FFF, denom_hi);
  Word32 L = Mpy_32_16(denom_hi, denom_lo, approx);
  L = L_sub(MAX_32, L);
  Word16 hi = 0, lo = 0;
  L_Extract(L, hi, lo);
  L = Mpy_32_16(hi, lo, approx);
  Word16 n_hi = 0, n_lo = 0;
  L_Extract(L, hi, lo);
  L_Extract(L_num, n_hi, n_lo);
  L = Mpy_32(n_hi, n_lo, hi, lo);
  return L_shl(L, 2);
}

void Log2(Word32 L, Word16& exponent, Word16& fraction) {
  if (L <= 0) {
    exponent = 0;
    fraction = 0;
    return;
  }
  Word16 n = norm_l(L);
  L = L_shl(L, n);
  exponent = sub(30, n);
  L = L_shr(L, 9);
  Word16 i = extract_h(L);  // bits 25..31
  L = L_shr(L, 1);
  Word16 a = static_cast<Word16>(extract_l(L) & 0x7FFF);  // bits 10..24
  i = sub(i, 32);
  Word32 y = L_deposit_h(tablog[i]);
  Word16 t = sub(tablog[i], tablog[i + 1]);
  y = L_msu(y, t, a);
  fraction = extract_h(y);
}

Word32 Pow2(Word16 exponent, Word16 fraction) {
  Word32 L = L_mult(fraction, 32);
  Word16 i = extract_h(L);  // bits 10..15 of the fraction
  L = L_shr(L, 1);
  Word16 a = static_cast<Word16>(extract_l(L) & 0x7FFF);
  L = L_deposit_h(tabpow[i]);
  Word16 t = sub(tabpow[i], tabpow[i + 1]);
  L = L_msu(L, t, a);
  return L_shr_r(L, sub(30, exponent));
}

Word32 Inv_sqrt(Word32 L) {
  if (L <= 0) return 0x3FFFFFFF;
  Word16 e = norm_l(L);
  L = L_shl(L, e);
  e = sub(30, e);
  if ((e & 1) == 0) L = L_shr(L, 1);  // an even exponent halves the mantissa
  e = shr(e, 1);
  e = add(e, 1);
  L = L_shr(L, 9);
  Word16 i = extract_h(L);
  L = L_shr(L, 1);
  Word16 a = static_cast<Word16>(extract_l(L) & 0x7FFF);
  i = sub(i, 16);
  Word32 y = L_deposit_h(tabsqr[i]);
  Word16 t = sub(tabsqr[i], tabsqr[i + 1]);
  y = L_msu(y, t, a);
  return L_shr(y, e);
}

}  // namespace tovrek::media::g729
