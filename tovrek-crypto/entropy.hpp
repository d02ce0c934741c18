#pragma once
// The deterministic identifier generator: a counter hashed under a 32-byte
// seed with SHA-256. Every random value the library uses (branches, tags,
// Call-IDs, STUN transaction ids, keys) is drawn from one of these, seeded
// from bytes the host hands in; nothing reads a system random source.
#include <array>
#include <cstdint>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek::crypto {

class Entropy {
 public:
  using Seed = SecretArray<32>;

  explicit Entropy(ByteSpan seed32, bool ratchet = false) : seed_(seed32), ratchet_(ratchet) {}

  // 32 bytes: SHA-256 over seed and the counter (big-endian); in ratchet mode
  // the seed is also replaced after every draw.
  std::array<uint8_t, 32> draw();
  // The first 16 bytes of one draw as 32 lowercase hexadecimal characters.
  std::string random_hex();
  // The first 4 bytes of one draw as a big-endian number.
  uint32_t draw_u32();
  // Starts over from a new seed at counter 0 with ratchet clear.
  void reseed(ByteSpan seed32);

  uint64_t counter() const { return counter_; }
  bool ratchet() const { return ratchet_; }

 private:
  Seed seed_;
  uint64_t counter_ = 0;
  bool ratchet_ = false;
};

}  // namespace tovrek::crypto
