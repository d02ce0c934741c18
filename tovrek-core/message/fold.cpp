#include "tovrek-core/message/fold.hpp"

#include <cstddef>
#include <cstdint>

namespace tovrek::core {
namespace {

constexpr uint8_t fold(uint8_t c) { return static_cast<uint8_t>(c | (static_cast<unsigned>(c - 'A') < 26u ? 0x20 : 0)); }

// One 16-byte block; a branch-free loop over fixed width.
bool block_equal(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(fold(a[i]) ^ fold(b[i]));
  return diff == 0;
}

}  // namespace

bool fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  size_t n = a.size();
  if (n < 16) {
    for (size_t i = 0; i < n; ++i)
      if (fold(pa[i]) != fold(pb[i])) return false;
    return true;
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    if (!block_equal(pa + i, pb + i)) return false;
  // The tail is the last 16 bytes of both texts, overlapping what was compared.
  return i == n || block_equal(pa + n - 16, pb + n - 16);
}

}  // namespace tovrek::core
