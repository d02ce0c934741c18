#pragma once
// Q15 fixed point: 32768 is unity.

namespace tovrek::media {

// A product with a Q15 factor brought back to the sample scale (divided by
// 32768), rounded half away from zero. T is a signed integer wide enough for
// the product.
template <class T>
constexpr T round_q15(T product) {
  return product >= 0 ? (product + 16384) >> 15 : -((16384 - product) >> 15);
}

}  // namespace tovrek::media
