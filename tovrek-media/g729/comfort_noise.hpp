#pragma once
// Annex B comfort noise: the noise LSF predictor, SID energy quantisation and
// the random excitation shared by the decoder and the encoder's silence path.
#include <array>
#include <cstdint>
#include <span>

#include "tovrek-media/g729/kernels.hpp"

namespace tovrek::media::g729 {

// The noise MA predictor [mode][4][10] (Q15): mode 0 is fg[0], mode 1 blends
// 0.6 of fg[0] with 0.4 of fg[1]. Built once from fg on first use.
const Word16 (&noise_fg())[2][4][M];

Lsf sid_lsf_decode(Word16 mode, Word16 first, Word16 second, LsfQuantizerMemory& mem);

struct SidEnergy {
  Word16 index;   // 0..31
  Word16 energy;  // dB
};
SidEnergy quantize_sid_energy(Word32 x, Word16 s);

// Taming memory of the encoder: four excitation-error values, newest first.
using TamingMemory = std::array<Word32, 4>;
void update_taming(TamingMemory& memory, Word16 gain, Word16 lag);

// Writes the 80 current samples (positions 154..233) of exc with gain G.
void comfort_noise_excitation(Word16 gain, std::span<Word16, EXC_SIZE> exc, Word16& seed, TamingMemory* taming);

}  // namespace tovrek::media::g729
