#pragma once
// A WAV recording's file: an 80-byte header that says how much data follows,
// rewritten in place (turning into RF64 once the data outgrows 32-bit sizes),
// and 16-bit little-endian samples after it.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek/record/record_sink.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::record {

struct WavSink {
  std::vector<uint8_t> scratch;  // the bytes of the chunk being written
  std::unique_ptr<RecordSink> file;
  uint64_t header_position = 0;
  uint64_t data_bytes = 0;  // saturating
  uint32_t rate = 0;
  uint8_t stereo = 0;

  // Rewinds the file and writes the header of an empty recording.
  static Result<WavSink, session::MediaError> create(std::unique_ptr<RecordSink> file, uint32_t rate, bool stereo);

  // Samples at the end, in chunks of at most 2048; a stereo block must hold whole pairs.
  Result<void, session::MediaError> write_samples(std::span<const int16_t> samples);
  // The header rewritten with the current length, then the file flushed.
  Result<void, session::MediaError> write_header();
};

}  // namespace tovrek::record
