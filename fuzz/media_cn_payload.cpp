// Comfort-noise payloads arrive from the network: any bytes either decode
// within the parameter ranges or fail, and the generator then runs on them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/comfort_noise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::media;
  const auto params = decode_cn_payload(std::span<const std::uint8_t>(data, size));
  if (!params) {
    if (size != 0) __builtin_trap();
    return 0;
  }
  if (params->level > 127 || params->count > 16 || params->count != (size - 1 > 16 ? 16 : size - 1)) __builtin_trap();
  for (std::size_t i = params->count; i < params->coefficients.size(); ++i) {
    if (params->coefficients[i] != 0) __builtin_trap();
  }
  ComfortNoise cn;
  cn.params = *params;
  std::int16_t frame[160];
  comfort_noise(cn, frame);
  return 0;
}
