#include "tovrek-crypto/entropy.hpp"

#include <algorithm>

#include "tovrek-base/hex.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::crypto {

std::array<uint8_t, 32> Entropy::draw() {
  // [tag] seed counter: 40 bytes plain, 41 with the ratchet's domain byte.
  uint8_t block[41];
  std::copy_n(seed_.data(), 32, block + 1);
  store_be64(block + 33, counter_);
  std::array<uint8_t, 32> out;
  if (!ratchet_) {
    out = sha256(ByteSpan(block + 1, 40));
  } else {
    block[0] = 0x00;
    out = sha256(ByteSpan(block, 41));
    block[0] = 0x01;
    auto next = sha256(ByteSpan(block, 41));
    seed_ = Seed(next);
    secure_wipe(next.data(), next.size());
  }
  secure_wipe(block, sizeof block);
  counter_ += 1;
  return out;
}

std::string Entropy::random_hex() {
  auto d = draw();
  return hex_lower(ByteSpan(d.data(), 16));
}

uint32_t Entropy::draw_u32() {
  auto d = draw();
  return load_be32(d.data());
}

void Entropy::reseed(ByteSpan seed32) {
  seed_ = Seed(seed32);
  counter_ = 0;
  ratchet_ = false;
}

}  // namespace tovrek::crypto
