#pragma once
// The G.729 Annex A encoder with the voice activity detection and
// discontinuous transmission of Annex B: 80 samples in, a 10-byte speech
// frame, a 2-byte SID frame or nothing out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/g729/comfort_noise.hpp"
#include "tovrek-media/g729/encoder_kernels.hpp"
#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

inline constexpr int L_WINDOW = 240;  // speech history and analysis window
inline constexpr int WSP_SIZE = PIT_MAX + L_FRAME;  // 223

// What one call of encode_frame produced.
struct G729EncodedFrame {
  enum class Kind : uint8_t { Speech = 0, Sid = 1, NoTransmission = 2 };
  Kind kind = Kind::NoTransmission;
  std::array<uint8_t, 10> payload{};

  std::size_t size() const { return kind == Kind::Speech ? 10 : kind == Kind::Sid ? 2 : 0; }
  std::span<const uint8_t> bytes() const { return std::span<const uint8_t>(payload).first(size()); }
};

// The voice activity detector's running state.
struct VadState {
  Lsf mean_lsf{};
  Word16 mean_e = 0, mean_se = 0, mean_sle = 0, mean_szc = 0;
  std::array<Word16, 16> min_buffer{};
  Word16 min = MAX_16, prev_min = 0, next_min = 0;
  Word16 prev_energy = 0;
  Word16 count_sil = 0, count_update = 0, count_ext = 0;
  uint8_t flag = 1;
  uint16_t less_count = 0;
};

// Inputs of one detector decision.
struct VadInput {
  Word16 rc;                                  // second reflection coefficient, Q15
  const Lsf& lsf;                             // normalised frequencies, Q15
  const std::array<Word16, 13>& r_h;          // lag-windowed autocorrelations
  const std::array<Word16, 13>& r_l;
  Word16 exp_r0;
  std::span<const Word16, L_WINDOW> speech;   // pre-processed history
  Word16 frame;
  uint8_t past_vad, ppast_vad;
};
// 1 speech, 0 noise.
uint8_t vad_decide(VadState& st, const VadInput& in);

// The discontinuous-transmission coder's state.
struct DtxState {
  std::array<AutocorrelationRecord, 2> acf{AutocorrelationRecord{{}, 40}, AutocorrelationRecord{{}, 40}};
  std::array<AutocorrelationRecord, 3> sum_acf{AutocorrelationRecord{{}, 40}, AutocorrelationRecord{{}, 40},
                                               AutocorrelationRecord{{}, 40}};
  Word16 frame_position = 0;
  std::array<Word16, 2> energy{0, 0};
  std::array<Word16, 2> energy_shift{40, 40};
  Word16 energies_in_use = 0;
  AutocorrelationRecord reference{{16384, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5};
  Lsf sid_lsp = lsp_reset;
  Word16 sid_energy = 0;   // dB, last SID
  Word16 sid_gain = 0;
  Word16 cur_gain = 0;
  Word16 count_fr0 = 0;
  uint8_t change = 0;
};

// Stores the frame's unwindowed autocorrelations and, every second frame of
// speech, their two-frame sum.
void dtx_update_history(DtxState& st, const std::array<Word16, 13>& r_h, Word16 exponent, uint8_t decision);

struct G729Encoder {
  // Speech analysis.
  std::array<Word16, L_WINDOW> speech{};
  Word16 pp_x1 = 0, pp_x2 = 0;
  Word32 pp_y1 = 0, pp_y2 = 0;
  LevinsonMemory levinson_memory;
  Lsf previous_lsp = lsp_reset;     // unquantised
  Lsf previous_lsp_q = lsp_reset;   // quantised
  LsfQuantizerMemory lsf_memory;
  // Excitation and weighting.
  std::array<Word16, EXC_SIZE> excitation{};
  std::array<Word16, WSP_SIZE> weighted{};
  std::array<Word16, M> weight_memory{};
  std::array<Word16, M> target_memory{};
  std::array<Word16, 4> past_energy{-14336, -14336, -14336, -14336};
  TamingMemory taming{16384, 16384, 16384, 16384};
  Word16 sharp = 3277;
  // Annex B.
  VadState vad;
  DtxState dtx;
  Word16 frame_counter = 0;
  Word16 seed = 11111;
  uint8_t past_vad = 2;   // 2: Annex B off
  uint8_t ppast_vad = 1;

  explicit G729Encoder(bool annex_b = false);
  bool annex_b() const { return past_vad != 2; }

  G729EncodedFrame encode_frame(std::span<const Word16, L_FRAME> pcm);

 private:
  G729EncodedFrame code_speech(const Lsf& lsp);
  G729EncodedFrame code_noise(uint8_t previous_vad);
  void update_noise_memories(const std::array<LpFilter, 2>& aq);
};

// The 15 parameters of a speech frame in transmission order.
struct SpeechParams {
  Word16 L0, L1, L2, L3, P1, P0, C1, S1, GA1, GB1, P2, C2, S2, GA2, GB2;
};
std::array<uint8_t, 10> pack_speech_frame(const SpeechParams& p);

// Encodes the whole 80-sample frames of pcm that fit in out (10 bytes per frame
// of room); answers the number of bytes written.
std::size_t g729_encode_frames(G729Encoder& enc, std::span<const Word16> pcm, std::span<uint8_t> out);

// Internal steps of the frame coder, visible for tests.
struct Autocorrelation {
  std::array<Word16, 13> r_h{}, r_l{};
  Word16 exponent = 0;
};
Autocorrelation autocorrelation(std::span<const Word16, L_WINDOW> x);
void lag_window(Autocorrelation& r);
Lsf lpc_to_lsp(const LpFilter& a, const Lsf& previous);
Word16 chebyshev_eval(Word16 x, const Word16* f, bool q10);
// LSPs (Q15) to LSFs in Q13 radians, as the quantisers use them.
Lsf lsp_to_lsf_q13(const Lsf& lsp);
// LSPs (Q15) to normalised frequencies (Q15, 0 to 16384), as the detector uses them.
Lsf lsp_to_normalised_lsf(const Lsf& lsp);

struct LspQuantized {
  Lsf lsp_q;
  Word16 L0, L1, L2, L3;
};
LspQuantized lsp_quantize(LsfQuantizerMemory& mem, const Lsf& lsp);
// The filters of the two subframes; previous takes lsp_q.
std::array<LpFilter, 2> lsp_interpolate(Lsf& previous, const Lsf& lsp_q);

LpFilter weight_filter(const LpFilter& a);
Word16 open_loop_pitch(std::span<const Word16, WSP_SIZE> wsp);

// The indices of one subframe's excitation and what the tests look at.
struct SubframeIndices {
  Word16 lag_index = 0, parity = 0, C = 0, S = 0, GA = 0, GB = 0;
  Word16 t0 = 0, frac = 0;
  bool tamed = false;
};
// Searches subframe sub_index (0 or 1) with the weighted filter ap; the first
// subframe narrows t0_min..t0_max for the second.
SubframeIndices search_subframe(G729Encoder& enc, int sub_index, const LpFilter& ap, Word16& t0_min,
                                Word16& t0_max);

struct SidLsf {
  Lsf lsp_q;
  Word16 L0, L1, L2;
};
SidLsf sid_lsf_quantize(LsfQuantizerMemory& mem, const Lsf& lsp);

}  // namespace tovrek::media::g729
