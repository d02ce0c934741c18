// The switched moving-average LSF decoder and the routines around it.
#include <algorithm>

#include "tovrek-media/g729/kernels.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

void LsfQuantizerMemory::push(const Lsf& r) {
  for (int k = 3; k > 0; --k) residuals[k] = residuals[k - 1];
  residuals[0] = r;
}

void lsf_expand(Lsf& buf, Word16 gap) {
  for (int j = 1; j < M; ++j) {
    Word32 t = std::min<Word32>(Word32{buf[j - 1]} + gap, MAX_16);
    if (t > buf[j]) {
      Word16 d = static_cast<Word16>(std::min<Word32>(t - buf[j], MAX_16) >> 1);
      buf[j - 1] = sub(buf[j - 1], d);
      buf[j] = add(buf[j], d);
    }
  }
}

void lsf_stability(Lsf& buf) {
  // A full sort: a single exchange pass can leave a large value out of place.
  std::sort(buf.begin(), buf.end());
  if (buf[0] < 41) buf[0] = 41;
  for (int j = 0; j < M - 1; ++j) {
    if (Word32{buf[j + 1]} - buf[j] < 321) buf[j + 1] = add(buf[j], 321);
  }
  if (buf[M - 1] > 25682) buf[M - 1] = 25682;
}

Lsf lsf_decode(LsfQuantizerMemory& mem, Word16 l0, Word16 l1, Word16 l2, Word16 l3) {
  const int mode = l0 & 1;
  const int c1 = l1 & 127, c2 = l2 & 31, c3 = l3 & 31;
  Lsf r{};
  for (int j = 0; j < 5; ++j) r[j] = add(lspcb1[c1][j], lspcb2[c2][j]);
  for (int j = 5; j < M; ++j) r[j] = add(lspcb1[c1][j], lspcb2[c3][j]);
  lsf_expand(r, 10);
  lsf_expand(r, 5);
  Lsf lsf{};
  for (int j = 0; j < M; ++j) {
    Word32 L = L_mult(r[j], fg_sum[mode][j]);
    for (int k = 0; k < 4; ++k) L = L_mac(L, mem.residuals[k][j], fg[mode][k][j]);
    lsf[j] = extract_h(L);
  }
  mem.push(r);
  lsf_stability(lsf);
  mem.previous_lsf = lsf;
  mem.previous_switch = static_cast<Word16>(mode);
  return lsf;
}

Lsf lsf_prediction_residual(const LsfQuantizerMemory& mem, const Lsf& lsf, Word16 mode,
                            const Word16 (*coefficients)[4][M], const Word16 (*inverse_sums)[M]) {
  const bool known = mode == 0 || mode == 1;
  Lsf r{};
  for (int j = 0; j < M; ++j) {
    Word32 L = L_deposit_h(lsf[j]);
    for (int k = 0; k < 4; ++k) {
      Word16 c = known ? coefficients[mode][k][j] : Word16{0};
      L = L_msu(L, mem.residuals[k][j], c);
    }
    Word16 t = extract_h(L);
    Word16 inv = known ? inverse_sums[mode][j] : Word16{0};
    r[j] = extract_h(L_shl(L_mult(t, inv), 3));
  }
  return r;
}

}  // namespace tovrek::media::g729
