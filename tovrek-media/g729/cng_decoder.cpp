// Comfort-noise frames of the decoder: SID frames and frames not transmitted.
#include <algorithm>

#include "tovrek-media/g729/comfort_noise.hpp"
#include "tovrek-media/g729/decoder.hpp"
#include "tovrek-media/g729/tables.hpp"

namespace tovrek::media::g729 {

Frame G729Decoder::decode_comfort_noise(std::optional<std::span<const uint8_t, 2>> sid) {
  if (sid) {
    const uint16_t w = static_cast<uint16_t>((*sid)[0] << 8 | (*sid)[1]);
    const Word16 mode = (w >> 15) & 1;
    const Word16 first = (w >> 10) & 31;
    const Word16 second = (w >> 6) & 15;
    const Word16 energy = (w >> 1) & 31;
    sid_gain = tab_Sidgain[energy];
    sid_lsp = lsf_to_lsp(sid_lsf_decode(mode, first, second, lsf_memory));
  } else if (previous_frame_active) {
    // The SID that should open this silence is missing: take the level of the
    // last speech frame's excitation.
    Word32 x = L_shl(L_deposit_l(sid_energy), sid_energy_exponent);
    x = Mpy_32_16(x, 410);
    sid_gain = tab_Sidgain[quantize_sid_energy(x, 0).index];
  }

  if (previous_frame_active) {
    cn_gain = sid_gain;
  } else {
    cn_gain = add(mult_r(cn_gain, 28672), mult_r(sid_gain, 4096));
  }

  comfort_noise_excitation(cn_gain, excitation, cn_seed, nullptr);

  Lsf mid{};
  for (int i = 0; i < M; ++i) mid[i] = static_cast<Word16>((previous_lsp[i] >> 1) + (sid_lsp[i] >> 1));
  const LpFilter a1 = lsp_to_lpc(mid);
  const LpFilter a2 = lsp_to_lpc(sid_lsp);
  previous_lsp = sid_lsp;

  std::array<Word16, 90> syn{};
  std::copy(synthesis_memory.begin(), synthesis_memory.end(), syn.begin());
  synthesise(a1, 0, &syn[M]);
  synthesise(a2, L_SUBFR, &syn[M + L_SUBFR]);

  sharp = 3277;
  previous_frame_active = 0;

  Frame out{};
  post_filter(out, a1, a2, syn, std::nullopt, std::nullopt);
  return out;
}

}  // namespace tovrek::media::g729
