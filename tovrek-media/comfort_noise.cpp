#include "tovrek-media/comfort_noise.hpp"
#include "tovrek-media/q15.hpp"

#include <algorithm>

namespace tovrek::media {
namespace {

// round(32768 * 10^(-level / 20)) for levels 0..127; the last 31 are 0.
constexpr std::array<std::int32_t, 128> kAmplitude = {
    32768, 29205, 26029, 23198, 20675, 18427, 16423, 14637, 13045, 11627, 10362, 9235, 8231, 7336, 6538,
    5827,  5193,  4629,  4125,  3677,  3277,  2920,  2603,  2320,  2068,  1843,  1642, 1464, 1305, 1163,
    1036,  924,   823,   734,   654,   583,   519,   463,   413,   368,   328,   292,  260,  232,  207,
    184,   164,   146,   130,   116,   104,   92,    82,    73,    65,    58,    52,   46,   41,   37,
    33,    29,    26,    23,    21,    18,    16,    15,    13,    12,    10,    9,    8,    7,    7,
    6,     5,     5,     4,     4,     3,     3,     3,     2,     2,     2,     2,    1,    1,    1,
    1,     1,     1,     1,     1,     1,     1,     0,     0,     0,     0,     0,    0,    0,    0,
    0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,     0,    0,    0,    0,
    0,     0,     0,     0,     0,     0,     0,     0};

constexpr std::int32_t kMaxAmplitude = 131072;

}  // namespace

std::string to_string(CnPayloadError e) {
  switch (e) {
    case CnPayloadError::Empty:
      return "the comfort-noise payload is empty";
  }
  return "unknown comfort-noise payload error";
}

Result<CnParams, CnPayloadError> decode_cn_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return make_unexpected(CnPayloadError::Empty);
  CnParams p;
  p.level = payload[0] & 127;
  p.count = static_cast<std::uint8_t>(std::min<std::size_t>(payload.size() - 1, 16));
  for (std::size_t i = 0; i < p.count; ++i) {
    const int q = payload[i + 1];
    p.coefficients[i] = static_cast<std::int16_t>(q == 255 ? 0 : q * 258 - 32766);
  }
  return p;
}

std::int32_t comfort_noise_amplitude(std::uint8_t level) { return std::min(kAmplitude[level & 127], kMaxAmplitude); }

void comfort_noise(ComfortNoise& state, std::span<std::int16_t> out) {
  if (!state.params) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  const std::int64_t a = comfort_noise_amplitude(state.params->level);
  std::uint64_t x = state.seed;
  for (auto& sample : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::int64_t s = static_cast<std::int64_t>(x >> 48) - 32768;
    sample = static_cast<std::int16_t>(std::clamp<std::int64_t>(round_q15(s * a), -32768, 32767));
  }
  state.seed = x;
}

}  // namespace tovrek::media
