// Perceptual weighting filter and the open-loop pitch estimate on the
// weighted speech.
#include "tovrek-media/g729/encoder.hpp"

#include <algorithm>

namespace tovrek::media::g729 {

namespace {

constexpr Word16 gamma_powers[M] = {24576, 18432, 13824, 10368, 7776, 5832, 4374, 3281, 2461, 1846};

struct SectionBest {
  Word32 max;
  Word16 t;
};

}  // namespace

LpFilter weight_filter(const LpFilter& a) {
  LpFilter ap{};
  ap[0] = a[0];
  for (int k = 1; k <= M; ++k) ap[k] = mult_r(a[k], gamma_powers[k - 1]);
  return ap;
}

Word16 open_loop_pitch(std::span<const Word16, WSP_SIZE> wsp) {
  // s[PIT_MAX + n] is the scaled x[n], n = -143..79.
  Word16 s[WSP_SIZE];
  // An energy's chain only rises: it saturates exactly when the exact sum
  // passes 32 bits.
  int64_t energy = 0;
  for (int i = 0; i < WSP_SIZE; i += 2) energy += 2 * int64_t{int32_t{wsp[i]} * wsp[i]};
  const bool ov = energy > MAX_32;
  const Word32 sum = static_cast<Word32>(std::min<int64_t>(energy, MAX_32));
  int peak = 0;
  for (int i = 0; i < WSP_SIZE; ++i) {
    if (ov) s[i] = shr(wsp[i], 3);
    else if (sum < 1048576) s[i] = shl(wsp[i], 3);
    else s[i] = wsp[i];
    peak = std::max(peak, s[i] < 0 ? -int{s[i]} : int{s[i]});
  }
  const Word16* x = s + PIT_MAX;
  // The correlations read every other sample: x[j] for even j sits at an odd
  // index of s, x[j - t] at an index of t's parity. Split by parity, each lag's
  // sum is a dot product of two contiguous arrays.
  Word16 even[(WSP_SIZE + 1) / 2], odd[WSP_SIZE / 2];
  for (int i = 0; i < WSP_SIZE; ++i) (i % 2 == 0 ? even : odd)[i / 2] = s[i];
  // Running energies of both halves: by Cauchy-Schwarz every partial sum of
  // x[j] * x[j - t] is at most the root of the two windows' energies, so when
  // 4 * Ex * Ey fits the 40-term chain can neither saturate nor meet
  // -32768 squared, and it is a plain sum.
  int64_t even_energy[(WSP_SIZE + 1) / 2 + 1]{}, odd_energy[WSP_SIZE / 2 + 1]{};
  for (int i = 0; i < (WSP_SIZE + 1) / 2; ++i) even_energy[i + 1] = even_energy[i] + int32_t{even[i]} * even[i];
  for (int i = 0; i < WSP_SIZE / 2; ++i) odd_energy[i + 1] = odd_energy[i] + int32_t{odd[i]} * odd[i];
  constexpr int frame_start = PIT_MAX / 2;  // x[0] is odd[frame_start]
  constexpr int terms = L_FRAME / 2;
  const int64_t frame_energy = odd_energy[frame_start + terms] - odd_energy[frame_start];
  const Word16* frame = odd + frame_start;
  auto corr = [&](int t) {
    const bool t_odd = (t & 1) != 0;
    const Word16* past = t_odd ? even + (PIT_MAX - t) / 2 : odd + (PIT_MAX - 1 - t) / 2;
    const int64_t* energies = t_odd ? even_energy : odd_energy;
    const int first = static_cast<int>(past - (t_odd ? even : odd));
    const int64_t past_energy = energies[first + terms] - energies[first];
    const unsigned __int128 bound = static_cast<unsigned __int128>(4 * frame_energy) * static_cast<uint64_t>(past_energy);
    if (bound <= static_cast<unsigned __int128>(uint64_t{MAX_32} * uint64_t{MAX_32})) {
      Word32 c = 0;
      for (int m = 0; m < terms; ++m) c += Word32{frame[m]} * past[m];
      return c * 2;
    }
    Word32 c = 0;
    for (int m = 0; m < terms; ++m) c = L_mac(c, frame[m], past[m]);
    return c;
  };
  auto search = [&](int first, int last, int step) {
    SectionBest b{MIN_32, 0};
    for (int t = first; t <= last; t += step) {
      const Word32 c = corr(t);
      if (L_sub(c, b.max) > 0) b = {c, static_cast<Word16>(t)};
    }
    return b;
  };
  auto normalise = [&](const SectionBest& b) {
    int64_t exact = 1;
    for (int j = 0; j < L_FRAME; j += 2) exact += 2 * int64_t{int32_t{x[j - b.t]} * x[j - b.t]};
    const Word32 e = Inv_sqrt(static_cast<Word32>(std::min<int64_t>(exact, MAX_32)));
    Word16 mh = 0, ml = 0, eh = 0, el = 0;
    L_Extract(b.max, mh, ml);
    L_Extract(e, eh, el);
    return extract_l(Mpy_32(mh, ml, eh, el));
  };
  SectionBest b1 = search(20, 39, 1);
  SectionBest b2 = search(40, 79, 1);
  SectionBest b3 = search(80, 142, 2);
  const Word16 t3 = b3.t;
  const Word32 up = corr(t3 + 1);
  if (L_sub(up, b3.max) > 0) b3 = {up, static_cast<Word16>(t3 + 1)};
  const Word32 down = corr(t3 - 1);
  if (L_sub(down, b3.max) > 0) b3 = {down, static_cast<Word16>(t3 - 1)};

  Word16 max1 = normalise(b1), max2 = normalise(b2), max3 = normalise(b3);
  Word16 T1 = b1.t, T2 = b2.t;
  const Word16 T3 = b3.t;
  Word16 i = sub(shl(T2, 1), T3);
  if (abs_s(i) < 5) max2 = add(max2, shr(max3, 2));
  i = add(i, T2);
  if (abs_s(i) < 7) max2 = add(max2, shr(max3, 2));
  i = sub(shl(T1, 1), T2);
  if (abs_s(i) < 5) max1 = add(max1, mult(max2, 6554));
  i = add(i, T1);
  if (abs_s(i) < 7) max1 = add(max1, mult(max2, 6554));
  if (max1 < max2) {
    max1 = max2;
    T1 = T2;
  }
  if (max1 < max3) T1 = T3;
  return T1;
}

}  // namespace tovrek::media::g729
