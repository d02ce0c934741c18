// Moving-average prediction of the fixed-codebook gain and the two-stage gain decoder.
#include "tovrek-media/g729/kernels.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

PredictedGain gain_predict(const std::array<Word16, 4>& past, const Word16* code) {
  Word32 E = 0;
  for (int i = 0; i < L_SUBFR; ++i) E = L_mac(E, code[i], code[i]);
  Word16 e = 0, f = 0;
  Log2(E, e, f);
  // 127.298 - 3.0103 log2(E) in Q14
  Word32 L = Mpy_32_16(e, f, -24660);
  L = L_mac(L, 32588, 32);
  L = L_shl(L, 10);
  for (int i = 0; i < 4; ++i) L = L_mac(L, pred[i], past[i]);
  Word16 g = extract_h(L);  // predicted gain in dB, Q8
  L = L_shr(L_mult(g, 5439), 8);
  Word16 hi = 0, lo = 0;
  L_Extract(L, hi, lo);
  return {extract_l(Pow2(14, lo)), sub(hi, 14)};
}

DecodedGains gain_decode(std::array<Word16, 4>& past, Word16 ga, Word16 gb, const Word16* code) {
  const int i1 = imap1[ga & 7];
  const int i2 = imap2[gb & 15];
  DecodedGains out{};
  out.pitch = add(gbk1[i1][0], gbk2[i2][0]);
  PredictedGain p = gain_predict(past, code);
  Word32 S = L_add(L_deposit_l(gbk1[i1][1]), L_deposit_l(gbk2[i2][1]));
  Word16 t = extract_l(L_shr(S, 1));
  out.code = extract_h(L_shl(L_mult(t, p.mantissa), static_cast<Word16>(p.exponent + 4)));
  // The newest past energy: 20 log10 of the quantised correction factor, Q10.
  Word16 e = 0, f = 0;
  Log2(S, e, f);
  Word16 q = extract_h(L_shl(L_Comp(sub(e, 13), f), 13));
  for (int k = 3; k > 0; --k) past[k] = past[k - 1];
  past[0] = mult(q, 24660);
  return out;
}

}  // namespace tovrek::media::g729
