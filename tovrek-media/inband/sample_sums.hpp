#pragma once
// Exact integer sums over 16-bit audio that the detectors take on every frame
// or hop, vectorised where the processor has the instructions: the same
// integers come out either way.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrek::media {

// The sum of the squares of the samples.
int64_t square_sum(std::span<const int16_t> samples);

struct SquaresAndCrossings {
  int64_t squares = 0;
  size_t crossings = 0;  // neighbours of strictly opposite sign
};
SquaresAndCrossings squares_and_crossings(std::span<const int16_t> samples);

}  // namespace tovrek::media
