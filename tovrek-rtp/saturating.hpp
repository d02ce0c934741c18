#pragma once
// Counter arithmetic that stops at the type's largest value instead of wrapping.
#include <cstdint>

namespace tovrek::rtp {

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint32_t sat_add32(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }
inline uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace tovrek::rtp
