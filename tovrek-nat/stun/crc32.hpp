#pragma once
// The CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF) behind STUN's FINGERPRINT. It is not the Ogg CRC.
#include <cstdint>

#include "tovrek-base/bytes.hpp"

namespace tovrek::nat {

class Crc32 {
 public:
  Crc32& update(ByteSpan data);
  uint32_t finish() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

inline uint32_t crc32(ByteSpan data) { return Crc32().update(data).finish(); }

}  // namespace tovrek::nat
