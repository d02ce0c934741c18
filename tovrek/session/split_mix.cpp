/*
 * Steps a 64-bit state by a fixed odd constant and scrambles a copy, so equal seeds give equal
 * sequences.
 */
#include "tovrek/session/split_mix.hpp"

namespace tovrek::session {

uint64_t SplitMix64::next_u64() {
  state_ += 0x9e3779b97f4a7c15ULL;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double SplitMix64::next_unit() { return static_cast<double>(next_u64() >> 32) * 0x1p-32; }

}  // namespace tovrek::session
