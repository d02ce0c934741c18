#pragma once
// SplitMix64: the small generator behind a call's RTCP interval randomisation.
#include <cstdint>

namespace tovrek::session {

class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed = 0) : state_(seed) {}

  uint64_t next_u64();
  // The top 32 bits of the next output scaled into [0, 1).
  double next_unit();

  uint64_t state() const { return state_; }

 private:
  uint64_t state_;
};

}  // namespace tovrek::session
