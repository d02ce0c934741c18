#pragma once
// A peak limiter with a fast attack and slow release, and a soft knee from
// 24576 towards full scale.
#include <cstdint>

namespace tovrek::media {

struct Limiter {
  int64_t envelope = 0;  // follows |sample| x 256
  int64_t attack = 48;   // samples at 48000 Hz (1 ms)
  int64_t release = 3840;  // 80 ms
};

int16_t nway_limit(Limiter& limiter, int32_t x);

}  // namespace tovrek::media
