#include "tovrek-crypto/entropy.hpp"

#include <gtest/gtest.h>

#include "tovrek-base/hex.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::crypto {
namespace {

std::array<uint8_t, 32> seed_of(uint8_t start) {
  std::array<uint8_t, 32> s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(start + i);
  return s;
}

TEST(Entropy, DrawIsSha256OfSeedAndCounter) {
  auto seed = seed_of(1);
  Entropy e(seed);
  for (uint64_t c = 0; c < 3; ++c) {
    Bytes msg(seed.begin(), seed.end());
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(c >> (8 * i)));
    EXPECT_EQ(e.draw(), sha256(msg)) << c;
  }
  EXPECT_EQ(e.counter(), 3u);
}

TEST(Entropy, RatchetReplacesTheSeedEveryDraw) {
  auto seed = seed_of(7);
  Entropy e(seed, true);
  Bytes first{0x00};
  first.insert(first.end(), seed.begin(), seed.end());
  first.insert(first.end(), 8, 0);
  EXPECT_EQ(e.draw(), sha256(first));
  Bytes next_seed{0x01};
  next_seed.insert(next_seed.end(), seed.begin(), seed.end());
  next_seed.insert(next_seed.end(), 8, 0);
  auto s1 = sha256(next_seed);
  Bytes second{0x00};
  second.insert(second.end(), s1.begin(), s1.end());
  for (int i = 0; i < 7; ++i) second.push_back(0);
  second.push_back(1);
  EXPECT_EQ(e.draw(), sha256(second));
}

TEST(Entropy, SameSeedSameSequenceAndReseedStartsOver) {
  auto seed = seed_of(9);
  Entropy a(seed), b(seed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.random_hex(), b.random_hex());
  auto token = a.random_hex();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = seed_of(50);
  a.reseed(other);
  Entropy fresh(other);
  EXPECT_EQ(a.counter(), 0u);
  EXPECT_EQ(a.draw(), fresh.draw());
}

}  // namespace
}  // namespace tovrek::crypto
