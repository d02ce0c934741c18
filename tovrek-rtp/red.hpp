#pragma once
// RFC 2198 redundant payloads as written here: one 4-byte header per
// redundant block (F bit set, 14-bit timestamp offset, 10-bit length), the
// primary's type byte, the blocks' data in order, then the primary data.
#include <cstdint>
#include <span>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::rtp {

inline constexpr size_t kMaxRedBlockLength = 1023;
inline constexpr uint16_t kMaxRedTimestampOffset = 16383;

struct RedBlock {
  uint8_t payload_type = 0;       // at most 127
  uint16_t timestamp_offset = 0;  // at most 16383
  ByteSpan data;                  // at most 1023 bytes
};

struct RedError {
  enum class Kind : uint8_t { BlockLength, TimestampOffset, PayloadType };
  Kind kind = Kind::BlockLength;
  size_t value = 0;
  bool operator==(const RedError&) const = default;
};

std::string to_string(const RedError& error);

// Appends the payload to out; nothing is appended when a check fails.
Result<void, RedError> write_red_payload(std::span<const RedBlock> blocks, uint8_t primary_payload_type,
                                         ByteSpan primary, Bytes& out);

}  // namespace tovrek::rtp
