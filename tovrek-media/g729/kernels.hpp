#pragma once
// Routines shared by the G.729 decoder, post-filter, comfort noise and encoder:
// LP filtering, LSF/LSP/LP conversions, the LSF decoder with its predictor
// memory, and the gain predictor and decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/g729/basic_ops.hpp"

namespace tovrek::media::g729 {

inline constexpr int M = 10;            // LP order
inline constexpr int MP1 = M + 1;       // LP filter length
inline constexpr int L_FRAME = 80;
inline constexpr int L_SUBFR = 40;
inline constexpr int PIT_MIN = 20;
inline constexpr int PIT_MAX = 143;
inline constexpr int L_INTERPOL = 11;   // interpolation reach, plus one
inline constexpr int EXC_HISTORY = PIT_MAX + L_INTERPOL;  // 154
inline constexpr int EXC_SIZE = EXC_HISTORY + L_FRAME;    // 234

using LpFilter = std::array<Word16, MP1>;
using Lsf = std::array<Word16, M>;

// Reset LSFs (Q13) of the predictor memory and of the previous quantised LSFs.
inline constexpr Lsf lsf_reset = {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396};
// Reset LSPs (Q15) of the previous and of the comfort-noise LSPs.
inline constexpr Lsf lsp_reset = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};

// Memory of the switched moving-average LSF predictor (encoder and decoder).
struct LsfQuantizerMemory {
  std::array<Lsf, 4> residuals{lsf_reset, lsf_reset, lsf_reset, lsf_reset};  // newest first
  Word16 previous_switch = 0;
  Lsf previous_lsf = lsf_reset;

  // Drops the oldest residual vector and makes r the newest.
  void push(const Lsf& r);
};

// y[i] = round(8 * (a0 x[i] - sum a[j] y[i-j])), with y before y[0] taken from mem
// (mem[9] the most recent). Answers whether any operation saturated; mem is
// left unchanged (callers copy the last 10 outputs into it). y must not alias x.
bool synthesis_filter(const LpFilter& a, const Word16* x, int n, const Word16* mem, Word16* y);

// 40 outputs of A(z) applied to x[first..first+39]; samples outside x read as 0.
void residual_filter(const LpFilter& a, std::span<const Word16> x, std::size_t first, Word16* y);

// Coefficients (Q24) of the polynomial whose roots are the five LSPs p.
std::array<Word32, 6> lsp_polynomial(const Word16* p);
LpFilter lsp_to_lpc(const Lsf& lsp);
Lsf lsf_to_lsp(const Lsf& lsf);

void lsf_expand(Lsf& buf, Word16 gap);
void lsf_stability(Lsf& buf);
Lsf lsf_decode(LsfQuantizerMemory& mem, Word16 l0, Word16 l1, Word16 l2, Word16 l3);
// Residual that the predictor would need to reproduce lsf; coefficient and inverse
// sum tables are [mode][4][10] and [mode][10]. A mode other than 0 or 1 predicts nothing.
Lsf lsf_prediction_residual(const LsfQuantizerMemory& mem, const Lsf& lsf, Word16 mode,
                            const Word16 (*coefficients)[4][M], const Word16 (*inverse_sums)[M]);

struct PredictedGain {
  Word16 mantissa;  // 16384..32767
  Word16 exponent;
};
// past: the four past quantised energies (Q10), newest first; code: 40 samples.
PredictedGain gain_predict(const std::array<Word16, 4>& past, const Word16* code);

struct DecodedGains {
  Word16 pitch;  // Q14
  Word16 code;   // Q1
};
DecodedGains gain_decode(std::array<Word16, 4>& past, Word16 ga, Word16 gb, const Word16* code);

// The random generator of erasures and comfort noise: seed = seed * 31821 + 13849
// modulo 2^16.
inline Word16 draw(Word16& seed) {
  seed = static_cast<Word16>(static_cast<uint16_t>(seed) * 31821u + 13849u);
  return seed;
}

}  // namespace tovrek::media::g729
