// The Annex B voice activity detector: energy, low-band energy, spectral
// distortion and zero crossings against running background averages.
#include <algorithm>

#include "tovrek-media/g729/encoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {

Word16 log_energy(Word32 L, Word16 exp_r0) {
  Word32 acc = 0;
  if (L > 0) {
    Word16 e = 0, f = 0;
    Log2(L, e, f);
    acc = Mpy_32_16(e, f, 9864);
  }
  acc = L_mac(acc, 9864, sub(exp_r0, 2));
  acc = L_shl(acc, 11);
  return sub(extract_h(acc), 4875);
}

// The fourteen linear boundaries of the speech region.
bool speech_region(Word16 dSE, Word16 dSLE, Word16 dSZC, Word16 sd) {
  const int64_t se = dSE, sle = dSLE, szc = dSZC, d = sd;
  auto sat = [](int64_t v) { return std::clamp<int64_t>(v, MIN_32, MAX_32); };
  if (((-29360 * szc) >> 8) + 65536 * d - 1825344 > 0) return true;
  if (((38130 * szc) >> 7) + 65536 * d - 2489088 > 0) return true;
  if (((40960 * szc) >> 2) + 65536 * se + 67108864 < 0) return true;
  if (((322109440 - 32768 * szc) >> 2) + 65536 * se < 0) return true;
  if (sat(65534 * se + 63082496) < 0) return true;
  if (1024 * se - 56320 * d + 2557952 < 0) return true;
  if (sd >= 30) return true;
  if (((-40960 * szc) >> 2) + 65536 * se + 93954048 < 0) return true;
  if (((47662 * szc) >> 2) + 65536 * se + 64667648 < 0) return true;
  if (sat(65534 * se + 71135232) < 0) return true;
  if (512 * sle - 44800 * d + 1625088 < 0) return true;
  if (65536 * sle - 60854 * se - 15339008 > 0) return true;
  if (65536 * sle - 46812 * se + 28761088 < 0) return true;
  if (sat(49152 * se + 32768 * sle + 60397568) < 0) return true;
  return false;
}

struct Coefficients {
  Word16 coef, c_coef, coefzc, c_coefzc, coefsd, c_coefsd;
};

Coefficients update_coefficients(Word16 count) {
  if (count < 20) return {24576, 8192, 26214, 6554, 19661, 13017};
  if (count < 30) return {31130, 1638, 30147, 2621, 21299, 11469};
  if (count < 40) return {31785, 983, 30802, 1966, 22938, 9830};
  if (count < 50) return {32440, 328, 31457, 1311, 24576, 8192};
  if (count < 60) return {32604, 164, 32440, 328, 24576, 8192};
  return {32604, 164, 32702, 66, 24576, 8192};
}

Word16 blend(Word16 coef, Word16 mean, Word16 c_coef, Word16 value) {
  return extract_h(L_mac(L_mult(coef, mean), c_coef, value));
}

}  // namespace

uint8_t vad_decide(VadState& st, const VadInput& in) {
  // Features.
  const Word16 energy = log_energy(L_Comp(in.r_h[0], in.r_l[0]), in.exp_r0);
  Word32 acc = 0;
  for (int i = 1; i <= 12; ++i) acc = L_mac(acc, in.r_h[i], lbf_corr[i]);
  acc = L_shl(acc, 1);
  acc = L_mac(acc, in.r_h[0], lbf_corr[0]);
  const Word16 energy_low = log_energy(acc, in.exp_r0);
  acc = 0;
  for (int i = 0; i < M; ++i) {
    const Word16 d = sub(in.lsf[i], st.mean_lsf[i]);
    acc = L_mac(acc, d, d);
  }
  const Word16 sd = extract_h(acc);
  Word16 zc = 0;
  for (int n = 121; n <= 200; ++n) {
    if (Word32{in.speech[static_cast<std::size_t>(n - 1)]} * in.speech[static_cast<std::size_t>(n)] < 0) {
      zc = add(zc, 410);
    }
  }

  // Minimum tracking.
  const Word16 frame = in.frame;
  const int m = frame % 8;
  if (frame < 129) {
    if (energy < st.min) {
      st.min = energy;
      st.prev_min = energy;
    }
    if (m == 0) {
      st.min_buffer[static_cast<std::size_t>(frame / 8 - 1)] = st.min;
      st.min = MAX_16;
      st.prev_min = *std::min_element(st.min_buffer.begin(), st.min_buffer.end());
    }
  } else {
    if (m == 1) {
      st.min = st.prev_min;
      st.next_min = MAX_16;
    }
    st.min = std::min(st.min, energy);
    st.next_min = std::min(st.next_min, energy);
    if (m == 0) {
      std::copy(st.min_buffer.begin() + 1, st.min_buffer.end(), st.min_buffer.begin());
      st.min_buffer[15] = st.next_min;
      st.prev_min = *std::min_element(st.min_buffer.begin(), st.min_buffer.end());
    }
  }

  uint8_t decision = 1;
  if (frame <= 32) {
    if (energy < 3072) {
      decision = 0;
      ++st.less_count;
    } else {
      st.mean_e = extract_h(L_add(L_deposit_h(st.mean_e), L_mult(energy, 1024)));
      st.mean_szc = extract_h(L_add(L_deposit_h(st.mean_szc), L_mult(zc, 1024)));
      for (int i = 0; i < M; ++i) {
        st.mean_lsf[i] = extract_h(L_add(L_deposit_h(st.mean_lsf[i]), L_mult(in.lsf[i], 1024)));
      }
    }
    if (frame < 32) {
      st.prev_energy = energy;
      return decision;
    }
  }
  if (frame == 32) {
    const int n = std::min<int>(st.less_count, 32);
    const Word16 f = factor_fx[n], s = shift_fx[n];
    auto scale = [&](Word16 v) { return extract_h(L_shl(L_mult(v, f), s)); };
    st.mean_e = scale(st.mean_e);
    st.mean_szc = scale(st.mean_szc);
    for (Word16& v : st.mean_lsf) v = scale(v);
    st.mean_se = sub(st.mean_e, 2048);
    st.mean_sle = sub(st.mean_e, 2458);
  }

  // Decision.
  const Word16 dSE = sub(st.mean_se, energy);
  const Word16 dSLE = sub(st.mean_sle, energy_low);
  const Word16 dSZC = sub(st.mean_szc, zc);
  if (energy < 3072) {
    decision = 0;
  } else {
    decision = speech_region(dSE, dSLE, dSZC, sd) ? 1 : 0;
  }
  bool held = false;
  if (in.past_vad == 1 && decision == 0 && dSE < -410 && energy > 3072) {
    decision = 1;
    held = true;
  }
  if (st.flag == 1) {
    if (in.past_vad == 1 && in.ppast_vad == 1 && decision == 0 && abs_s(sub(st.prev_energy, energy)) <= 614) {
      decision = 1;
      held = true;
      st.count_ext = add(st.count_ext, 1);
      if (st.count_ext >= 5) {
        st.count_ext = 0;
        st.flag = 0;
      }
    }
  } else {
    st.flag = 1;
  }
  if (decision == 0) {
    st.count_sil = add(st.count_sil, 1);
  } else {
    if (st.count_sil > 10 && sub(energy, st.prev_energy) <= 614) decision = 0;
    st.count_sil = 0;
  }
  const Word16 e_margin = sub(energy, 614);
  if (e_margin < st.mean_se && frame > 128 && !held && in.rc < 19661) decision = 0;
  if (e_margin < st.mean_se && in.rc < 24576 && sd < 83) {
    st.count_update = add(st.count_update, 1);
    const Coefficients c = update_coefficients(st.count_update);
    st.mean_se = blend(c.coef, st.mean_se, c.c_coef, energy);
    st.mean_sle = blend(c.coef, st.mean_sle, c.c_coef, energy_low);
    st.mean_szc = blend(c.coefzc, st.mean_szc, c.c_coefzc, zc);
    for (int i = 0; i < M; ++i) st.mean_lsf[i] = blend(c.coefsd, st.mean_lsf[i], c.c_coefsd, in.lsf[i]);
  }
  if (frame > 128 && ((st.mean_se < st.min && sd < 83) || sub(st.mean_se, st.min) > 2048)) {
    st.mean_se = st.min;
    st.count_update = 0;
  }
  st.prev_energy = energy;
  return decision;
}

}  // namespace tovrek::media::g729
