#pragma once
// Mono 16-bit sample-rate conversion with a polyphase windowed-sinc filter whose
// coefficients are computed in integers when the converter is built. One
// converter serves one direction of one stream and keeps history between calls.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/result.hpp"

namespace tovrek::media {

struct ResampleError {
  enum class Kind { ZeroRate, RatioTooLarge, TableTooLarge, OutputTooSmall };
  Kind kind;
  uint64_t a = 0;  // rate_in, phases or needed
  uint64_t b = 0;  // rate_out, taps or available

  static ResampleError zero_rate(uint32_t in, uint32_t out) { return {Kind::ZeroRate, in, out}; }
  static ResampleError ratio_too_large(uint32_t in, uint32_t out) { return {Kind::RatioTooLarge, in, out}; }
  static ResampleError table_too_large(uint64_t phases, uint64_t taps) { return {Kind::TableTooLarge, phases, taps}; }
  static ResampleError output_too_small(uint64_t needed, uint64_t available) {
    return {Kind::OutputTooSmall, needed, available};
  }
  bool operator==(const ResampleError&) const = default;
};

std::string to_string(const ResampleError& e);

// Q30 sine of an angle given in units of 2^31 per turn (0 <= a < 2^31).
int64_t resample_sin_q30(int64_t angle);
// Q15 coefficients, phase-major: phases x taps.
std::vector<int16_t> resample_table(uint32_t phases, uint32_t step, uint32_t taps);

class Resampler {
 public:
  static Result<Resampler, ResampleError> create(uint32_t rate_in, uint32_t rate_out);
  // Also owns an output buffer sized for `chunk` input samples, for process_exact.
  static Result<Resampler, ResampleError> with_chunk(uint32_t rate_in, uint32_t rate_out, size_t chunk);

  // Converts all of the input into the front of the output; the count written.
  Result<size_t, ResampleError> process(std::span<const int16_t> input, std::span<int16_t> output);
  // Fills all of the output: zeros in front while fewer samples came out,
  // samples beyond it dropped; a failed conversion leaves zeros.
  void process_exact(std::span<const int16_t> input, std::span<int16_t> output);
  void reset();

  uint32_t rate_in() const { return rate_in_; }
  uint32_t rate_out() const { return rate_out_; }
  uint32_t phases() const { return phases_; }
  uint32_t step() const { return step_; }
  uint32_t taps() const { return taps_; }
  const std::vector<int16_t>& table() const { return table_; }

 private:
  Resampler() = default;
  uint32_t rate_in_ = 0, rate_out_ = 0;
  uint32_t phases_ = 1, step_ = 1, taps_ = 1;
  std::vector<int16_t> table_;
  // Per phase: the phase of the next output and how far its window moves.
  std::vector<uint32_t> next_phase_;
  std::vector<uint32_t> advance_;
  // Taps summed in one 32-bit run: in every phase, each run of this many
  // coefficients has magnitudes summing to less than 65536, so its partial
  // sums stay below 2^31. 0 when no run of 8 or more is that small.
  size_t run_ = 0;
  std::vector<int16_t> history_;
  size_t fill_ = 0;
  uint64_t skip_ = 0;
  uint32_t phase_ = 0;
  std::vector<int16_t> exact_;
};

}  // namespace tovrek::media
