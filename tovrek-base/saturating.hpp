#pragma once
// Unsigned arithmetic that stops at the type's maximum instead of wrapping:
// counters and clock sums that must never come back round to small values.
#include <concepts>
#include <limits>

namespace tovrek {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

}  // namespace tovrek
