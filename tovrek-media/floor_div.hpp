#pragma once
#include <cstdint>

namespace tovrek::media {

// Floor division of signed 64-bit values: rounds towards minus infinity, where
// the built-in division rounds towards zero.
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace tovrek::media
