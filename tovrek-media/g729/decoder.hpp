#pragma once
// The G.729 Annex A decoder with the comfort noise of Annex B: speech frames,
// concealment of erased frames, SID and not-transmitted frames, all leaving
// through the adaptive post-filter and the output high-pass filter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

// One frame's parameters as the decoder sees them. present = 0 marks an erased
// frame whose other fields are not read.
struct G729FrameParams {
  Word16 present = 0;
  Word16 L0 = 0, L1 = 0, L2 = 0, L3 = 0;
  Word16 P1 = 0, P0 = 0, C1 = 0, S1 = 0, GA1 = 0, GB1 = 0;
  Word16 P2 = 0, C2 = 0, S2 = 0, GA2 = 0, GB2 = 0;

  // The parameters of a 10-byte speech frame (bit 0 is the first byte's top bit).
  static G729FrameParams unpack(std::span<const uint8_t, 10> frame);
};

inline constexpr std::size_t speech_frame_bytes = 10;
inline constexpr std::size_t sid_frame_bytes = 2;
inline constexpr std::size_t frame_samples = 80;

using Frame = std::array<Word16, L_FRAME>;

struct G729Decoder {
  LsfQuantizerMemory lsf_memory;                 // predictor memory, previous LSFs and switch
  std::array<Word16, EXC_SIZE> excitation{};     // 154 of history, then the current frame
  std::array<Word16, M> synthesis_memory{};      // last 10 synthesised samples
  Lsf previous_lsp = lsp_reset;
  std::array<Word16, 4> past_energy{-14336, -14336, -14336, -14336};  // Q10, newest first
  Word16 pitch_gain = 0;                         // Q14, last subframe
  Word16 code_gain = 0;                          // Q1, last subframe
  // Output high-pass filter: two past outputs (32-bit) and two past inputs.
  Word32 hp_y1 = 0, hp_y2 = 0;
  Word16 hp_x1 = 0, hp_x2 = 0;
  Lsf sid_lsp = lsp_reset;
  Word16 sid_energy = 0;                         // excitation energy of the last good frame
  Word16 sid_energy_exponent = 0;
  Word16 sharp = 3277;                           // pitch sharpening, Q14
  Word16 previous_lag = 20;
  Word16 erasure_seed = 21845;
  // Post-filter memories.
  std::array<Word16, M> pf_synthesis_memory{};
  std::array<Word16, PIT_MAX + L_SUBFR> pf_residual{};  // 143 of history, then the subframe
  Word16 pf_tilt_memory = 0;
  Word16 pf_gain = 4096;                         // gain control, Q12
  // Comfort noise.
  Word16 cn_seed = 11111;
  Word16 sid_gain = 0;
  Word16 cn_gain = 0;
  uint8_t previous_frame_active = 1;             // 1 after speech or erased, 0 after comfort noise

  G729Decoder() = default;

  Frame decode_parameters(const G729FrameParams& params);
  Frame decode_frame(std::span<const uint8_t, 10> frame);
  // Audio for a frame that should have come: concealment after speech, comfort
  // noise after comfort noise.
  Frame decode_lost_frame();
  // Comfort noise for a frame the far end did not send (discontinuous transmission).
  Frame decode_no_transmission();
  Frame decode_comfort_noise(std::optional<std::span<const uint8_t, 2>> sid);

  // Post-filter, high-pass, excitation shift. syn: the 10 samples before the
  // frame and its 80; lags: the integer pitch lag of each subframe, or none.
  void post_filter(Frame& out, const LpFilter& a1, const LpFilter& a2, const std::array<Word16, 90>& syn,
                   std::optional<Word16> lag1, std::optional<Word16> lag2);

 private:
  // Synthesis of one subframe with the overflow rescaling of the excitation.
  void synthesise(const LpFilter& a, int offset, Word16* out);
};

// Decodes a G.729 RTP payload: speech frames, then optionally one SID. Writes at
// most capacity samples, a multiple of 80, and answers the count.
std::size_t g729_decode_frames(G729Decoder& dec, std::span<const uint8_t> payload, std::span<Word16> out);

// Pitch lag of a subframe: integer part and fraction (-1, 0 or 1 third).
struct PitchLag {
  Word16 t;
  Word16 frac;
};
// Subframe 1 from its 8-bit index; subframe 2 from its 5-bit index relative to
// subframe 1's integer lag t1.
PitchLag decode_lag_first(Word16 p1);
PitchLag decode_lag_second(Word16 p2, Word16 t1);

// The 1/3-resolution interpolated adaptive codebook: writes 40 samples at
// exc[pos..] from the past at lag t with fraction f (-1, 0 or 1).
void adaptive_codebook(std::span<Word16> exc, int pos, int t, int f);

}  // namespace tovrek::media::g729
