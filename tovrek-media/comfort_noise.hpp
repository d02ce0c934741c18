#pragma once
// Receiving side of RFC 3389 comfort noise: a CN payload (RTP payload type 13)
// gives a noise level and reflection coefficients, and frames are filled with
// white noise at that level. The coefficients are kept with the level but do
// not shape the noise.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovrek-base/result.hpp"

namespace tovrek::media {

struct CnParams {
  std::uint8_t level = 0;                     // dB below full scale (dBov), 0..127
  std::array<std::int16_t, 16> coefficients{};  // Q15 reflection coefficients; unset ones are 0
  std::uint8_t count = 0;                     // how many coefficients the payload carried, 0..16

  friend bool operator==(const CnParams&, const CnParams&) = default;
};

enum class CnPayloadError { Empty };
std::string to_string(CnPayloadError e);

// Reads a CN payload. The top bit of the level byte is ignored, as are bytes
// beyond the 16th coefficient. Fails only on an empty payload.
Result<CnParams, CnPayloadError> decode_cn_payload(std::span<const std::uint8_t> payload);

inline constexpr std::uint64_t kComfortNoiseSeed = 0xA5A15A5EED01F00DULL;

// One per call: the last valid parameters (none until a CN packet decodes) and
// the noise generator's state.
struct ComfortNoise {
  std::optional<CnParams> params;
  std::uint64_t seed = kComfortNoiseSeed;
};

// Fills the whole output with noise at the stored level and advances the seed;
// without parameters it writes silence and leaves the seed alone.
void comfort_noise(ComfortNoise& state, std::span<std::int16_t> out);

// Peak amplitude of the noise at a level: round(32768 * 10^(-level / 20)).
std::int32_t comfort_noise_amplitude(std::uint8_t level);

}  // namespace tovrek::media
