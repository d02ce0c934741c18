#include "tovrek-rtp/srtp/keys.hpp"

namespace tovrek::rtp {

std::optional<SrtpMki> SrtpMki::make(Uint128 value, uint8_t len) {
  if (len < 1 || len > 16) return std::nullopt;
  if (len < 16 && (value >> (8 * len)) != 0) return std::nullopt;
  return SrtpMki(value, len);
}

void SrtpMki::write(uint8_t* out) const {
  for (uint8_t i = 0; i < len_; ++i) out[i] = byte(i);
}

bool SrtpMki::matches(const uint8_t* wire) const {
  for (uint8_t i = 0; i < len_; ++i)
    if (wire[i] != byte(i)) return false;
  return true;
}

}  // namespace tovrek::rtp
