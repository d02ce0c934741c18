// Decoding of speech and erased frames.
#include "tovrek-media/g729/decoder.hpp"

#include <algorithm>
#include <cstdlib>

#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

namespace {

bool parity_fails(Word16 p1, Word16 p0) {
  int ones = 0;
  for (int b = 2; b <= 7; ++b) ones += (p1 >> b) & 1;
  return ((ones + (p0 & 1)) & 1) == 0;
}

}  // namespace

PitchLag decode_lag_first(Word16 p1) {
  if (p1 < 197) {
    const Word16 t = static_cast<Word16>((p1 + 2) / 3 + 19);
    return {t, static_cast<Word16>(p1 - 3 * t + 58)};
  }
  return {static_cast<Word16>(p1 - 112), 0};
}

PitchLag decode_lag_second(Word16 p2, Word16 t1) {
  int tmin = std::max(t1 - 5, PIT_MIN);
  if (tmin + 9 > PIT_MAX) tmin = PIT_MAX - 9;
  const int k = (p2 + 2) / 3 - 1;
  return {static_cast<Word16>(tmin + k), static_cast<Word16>(p2 - 2 - 3 * k)};
}

void adaptive_codebook(std::span<Word16> exc, int pos, int t, int f) {
  int lag = t, phase = 0;
  if (f == -1) {
    phase = 1;
  } else if (f == 1) {
    lag = t + 1;
    phase = 2;
  }
  const int size = static_cast<int>(exc.size());
  if (pos - lag - 9 >= 0 && pos + L_SUBFR <= size) {
    // Every tap lies inside the buffer. The taps read behind the output
    // (the lag is at least 20), so the largest magnitude of the history and
    // the outputs so far bounds them; while the 20-term sum cannot saturate,
    // it is a plain 32-bit sum.
    // The phase's 20 taps in window order, b[-9] .. b[10].
    Word16 taps[20];
    int weights = 0;
    for (int i = 0; i < 10; ++i) {
      taps[9 - i] = inter_3l[phase + 3 * i];
      taps[10 + i] = inter_3l[3 - phase + 3 * i];
      weights += std::abs(inter_3l[phase + 3 * i]) + std::abs(inter_3l[3 - phase + 3 * i]);
    }
    int largest = 0;
    for (int k = pos - lag - 9; k < pos; ++k) largest = std::max(largest, std::abs(int{exc[static_cast<std::size_t>(k)]}));
    for (int n = 0; n < L_SUBFR; ++n) {
      const Word16* b = &exc[static_cast<std::size_t>(pos + n - lag)];
      Word32 v = 0;
      if (lag > 10 && 2 * int64_t{weights} * largest <= MAX_32) {
        for (int k = 0; k < 20; ++k) v += Word32{taps[k]} * b[k - 9];
        v *= 2;
      } else {
        for (int i = 0; i < 10; ++i) {
          v = L_mac(v, b[-i], inter_3l[phase + 3 * i]);
          v = L_mac(v, b[1 + i], inter_3l[3 - phase + 3 * i]);
        }
      }
      const Word16 out = round(v);
      exc[static_cast<std::size_t>(pos + n)] = out;
      largest = std::max(largest, std::abs(int{out}));
    }
    return;
  }
  auto at = [&](int i) -> Word16 { return i >= 0 && i < size ? exc[static_cast<std::size_t>(i)] : Word16{0}; };
  for (int n = 0; n < L_SUBFR; ++n) {
    const int b = pos + n - lag;
    Word32 v = 0;
    for (int i = 0; i < 10; ++i) {
      v = L_mac(v, at(b - i), inter_3l[phase + 3 * i]);
      v = L_mac(v, at(b + 1 + i), inter_3l[3 - phase + 3 * i]);
    }
    if (pos + n < static_cast<int>(exc.size())) exc[pos + n] = round(v);
  }
}

void G729Decoder::synthesise(const LpFilter& a, int offset, Word16* out) {
  if (synthesis_filter(a, &excitation[EXC_HISTORY + offset], L_SUBFR, synthesis_memory.data(), out)) {
    // An overflow: scale the whole excitation history down and synthesise again.
    for (auto& e : excitation) e = shr(e, 2);
    synthesis_filter(a, &excitation[EXC_HISTORY + offset], L_SUBFR, synthesis_memory.data(), out);
  }
  std::copy(out + L_SUBFR - M, out + L_SUBFR, synthesis_memory.begin());
}

Frame G729Decoder::decode_parameters(const G729FrameParams& p) {
  cn_seed = 11111;
  previous_frame_active = 1;
  const bool erased = p.present == 0;

  bool parity_error = false;
  Lsf lsf{};
  if (!erased) {
    parity_error = parity_fails(p.P1, p.P0);
    lsf = lsf_decode(lsf_memory, p.L0, p.L1, p.L2, p.L3);
  } else {
    lsf = lsf_memory.previous_lsf;
    Lsf r = lsf_prediction_residual(lsf_memory, lsf, lsf_memory.previous_switch, fg, fg_sum_inv);
    lsf_memory.push(r);
  }

  const Lsf lsp = lsf_to_lsp(lsf);
  Lsf mid{};
  for (int i = 0; i < M; ++i) mid[i] = static_cast<Word16>((previous_lsp[i] >> 1) + (lsp[i] >> 1));
  const LpFilter a1 = lsp_to_lpc(mid);
  const LpFilter a2 = lsp_to_lpc(lsp);
  previous_lsp = lsp;

  std::array<Word16, 90> syn{};
  std::copy(synthesis_memory.begin(), synthesis_memory.end(), syn.begin());
  Word16 lags[2] = {0, 0};
  Word16 t1 = 0;

  for (int s = 0; s < 2; ++s) {
    const int pos = EXC_HISTORY + L_SUBFR * s;
    // a. Pitch lag.
    Word16 T = 0;
    int frac = 0;
    if (erased) {
      T = previous_lag;
      previous_lag = std::min<Word16>(static_cast<Word16>(previous_lag + 1), PIT_MAX);
    } else if (s == 0) {
      if (parity_error) {
        T = previous_lag;
      } else {
        const PitchLag lag = decode_lag_first(p.P1);
        T = lag.t;
        frac = lag.frac;
        previous_lag = T;
      }
    } else {
      const PitchLag lag = decode_lag_second(p.P2, t1);
      T = lag.t;
      frac = lag.frac;
      previous_lag = T;
    }
    if (s == 0) t1 = T;
    lags[s] = T;

    // b. Adaptive codebook.
    adaptive_codebook(excitation, pos, T, frac);

    // c. Fixed codebook.
    Word16 C = 0, S = 0;
    if (erased) {
      C = static_cast<Word16>(draw(erasure_seed) & 0x1FFF);
      S = static_cast<Word16>(draw(erasure_seed) & 0x000F);
    } else {
      C = s == 0 ? p.C1 : p.C2;
      S = s == 0 ? p.S1 : p.S2;
    }
    std::array<Word16, L_SUBFR> code{};
    const int positions[4] = {5 * (C & 7), 5 * ((C >> 3) & 7) + 1, 5 * ((C >> 6) & 7) + 2,
                              5 * ((C >> 10) & 7) + 3 + ((C >> 9) & 1)};
    for (int j = 0; j < 4; ++j) code[positions[j]] = ((S >> j) & 1) ? Word16{8191} : Word16{-8192};

    // d. Pitch sharpening.
    if (T < L_SUBFR) {
      const Word16 g = shl(sharp, 1);
      for (int n = T; n < L_SUBFR; ++n) code[n] = add(code[n], mult(code[n - T], g));
    }

    // e. Gains.
    if (!erased) {
      const DecodedGains g = gain_decode(past_energy, s == 0 ? p.GA1 : p.GA2, s == 0 ? p.GB1 : p.GB2, code.data());
      pitch_gain = g.pitch;
      code_gain = g.code;
    } else {
      pitch_gain = static_cast<Word16>((Word32{pitch_gain} * 29491) >> 15);
      code_gain = static_cast<Word16>((Word32{code_gain} * 32112) >> 15);
      Word32 sum = 0;
      for (Word16 e : past_energy) sum += e;
      Word16 mean = static_cast<Word16>(std::max<Word32>((sum >> 2) - 4096, -14336));
      for (int k = 3; k > 0; --k) past_energy[k] = past_energy[k - 1];
      past_energy[0] = mean;
    }

    // f. Sharpening factor for the next subframe.
    sharp = std::clamp<Word16>(pitch_gain, 3277, 13017);

    // g. Total excitation.
    for (int n = 0; n < L_SUBFR; ++n) {
      Word32 L = L_mult(excitation[pos + n], pitch_gain);
      L = L_mac(L, code[n], code_gain);
      excitation[pos + n] = round(L_shl(L, 1));
    }

    // h. Synthesis.
    synthesise(s == 0 ? a1 : a2, L_SUBFR * s, &syn[M + L_SUBFR * s]);
  }

  if (!erased) {
    Word32 L = 0;
    for (int n = 0; n < L_FRAME; ++n) L = L_mac(L, excitation[EXC_HISTORY + n], excitation[EXC_HISTORY + n]);
    const Word16 e = norm_l(L);
    sid_energy = round(L_shl(L, e));
    sid_energy_exponent = static_cast<Word16>(16 - e);
  }

  Frame out{};
  post_filter(out, a1, a2, syn, lags[0], lags[1]);
  return out;
}

}  // namespace tovrek::media::g729
