#pragma once
// The 80-byte WAV header of a recording, which becomes an RF64 header once the
// data outgrows 32-bit sizes; rewritten in place at checkpoints and at the end.
#include <array>
#include <cstdint>
#include <string>

#include "tovrek-base/result.hpp"

namespace tovrek::media {

struct WavHeaderError {
  uint32_t rate;
  bool operator==(const WavHeaderError&) const = default;
};
std::string to_string(const WavHeaderError& e);

constexpr size_t kWavHeaderBytes = 80;

// channel_code: 0 one channel, 1 two channels.
Result<std::array<uint8_t, kWavHeaderBytes>, WavHeaderError> wav_header(uint32_t rate, uint8_t channel_code,
                                                                        uint64_t data_length);

}  // namespace tovrek::media
