#pragma once
// The mixer behind a local conference: up to 1024 sources at their own rates,
// mixed at 48000 Hz in 20 ms blocks. Every source hears the mix without
// itself, through its own gain and limiter; the mixer ranks who is talking and
// can feed a recording tap with the whole limited mix.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-media/nway/limiter.hpp"
#include "tovrek-media/nway/ring.hpp"
#include "tovrek-media/resample.hpp"

namespace tovrek::media {

constexpr size_t kNwayBlock = 960;  // 20 ms at 48000 Hz
constexpr uint32_t kNwayMaxSources = 1024;

struct NwayError {
  enum class Kind { NoSuchSource, NoFreeSlot, BadFrame, BadCapacity, Resample };
  Kind kind;
  uint64_t a = 0;  // index, slot count, frame length or requested count
  uint64_t b = 0;  // generation or rate index
  std::optional<ResampleError> resample;

  static NwayError no_such_source(uint32_t index, uint32_t generation) {
    return {Kind::NoSuchSource, index, generation, {}};
  }
  static NwayError no_free_slot(uint32_t slots) { return {Kind::NoFreeSlot, slots, 0, {}}; }
  static NwayError bad_frame(uint64_t frame_len, uint8_t rate_index) { return {Kind::BadFrame, frame_len, rate_index, {}}; }
  static NwayError bad_capacity(uint64_t requested) { return {Kind::BadCapacity, requested, 0, {}}; }
  static NwayError of(const ResampleError& e) { return {Kind::Resample, 0, 0, e}; }
  bool operator==(const NwayError&) const = default;
};
std::string to_string(const NwayError& e);

// Rate index 0..3: 8000, 16000, 32000, 48000 Hz.
uint32_t nway_rate(uint8_t rate_index);
size_t nway_block_len(uint8_t rate_index);

struct SourceName {
  uint32_t index = 0;
  uint32_t generation = 0;
  bool operator==(const SourceName&) const = default;
};

struct SourceInfo {
  uint32_t input_gain = 32768;
  uint32_t output_gain = 32768;
  bool input_muted = false;
  bool output_muted = false;
};

class NwayMixer {
 public:
  static Result<NwayMixer, NwayError> create(uint32_t max_sources);

  Result<SourceName, NwayError> add_source(uint8_t rate_index, size_t frame_len);
  Result<void, NwayError> remove_source(SourceName s);
  Result<void, NwayError> push(SourceName s, std::span<const int16_t> samples);
  Result<size_t, NwayError> pull(SourceName s, std::span<int16_t> out);
  Result<size_t, NwayError> pending(SourceName s) const;
  Result<bool, NwayError> talking(SourceName s) const;
  Result<void, NwayError> set_input_gain(SourceName s, uint32_t q15);
  Result<void, NwayError> set_output_gain(SourceName s, uint32_t q15);
  Result<void, NwayError> set_input_muted(SourceName s, bool muted);
  Result<void, NwayError> set_output_muted(SourceName s, bool muted);
  Result<SourceInfo, NwayError> source_info(SourceName s) const;

  // Replaces any tap; on a converter error the old tap stays.
  Result<void, NwayError> tap_start(uint8_t rate_index);
  size_t tap_read(std::span<int16_t> out);
  void tap_stop() { tap_.reset(); }
  bool has_tap() const { return tap_.has_value(); }

  // The talking sources after the last pass, loudest first.
  std::span<const SourceName> talkers() const { return talkers_; }
  uint32_t source_count() const { return sources_; }
  uint64_t block() const { return block_; }

  friend void nway_mix(NwayMixer& m);

 private:
  struct Source {
    Source(size_t capacity, Resampler in, Resampler out, size_t block)
        : input(capacity), output(capacity), in_conv(std::move(in)), out_conv(std::move(out)), block_len(block) {}
    SampleRing input;
    SampleRing output;
    Resampler in_conv;
    Resampler out_conv;
    bool in_ran = false;
    bool out_ran = false;
    std::array<int32_t, kNwayBlock> own{};
    int64_t power = 0;
    uint64_t since = 0;
    uint32_t counter = 0;
    bool talking = false;
    size_t block_len = 0;
    Limiter limiter;
    SourceInfo info;
    bool pushed = false;
  };
  struct Slot {
    std::optional<Source> source;
    uint32_t generation = 0;
  };
  struct Tap {
    Resampler conv;
    SampleRing ring;
    Limiter limiter;
    uint8_t rate_index;
  };

  NwayMixer() = default;
  Source* find(SourceName s);
  const Source* find(SourceName s) const;

  std::vector<Slot> slots_;
  std::vector<int32_t> bus_;
  std::vector<int16_t> scratch_src_;
  std::vector<int16_t> scratch_48k_;
  std::vector<SourceName> talkers_;
  std::optional<Tap> tap_;
  uint32_t sources_ = 0;
  uint64_t block_ = 0;
};

// One mix pass.
void nway_mix(NwayMixer& m);

}  // namespace tovrek::media
