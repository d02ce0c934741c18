#include "tovrek-rtp/red.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrek::rtp {

Result<void, RedError> write_red_payload(std::span<const RedBlock> blocks, uint8_t primary_payload_type,
                                         ByteSpan primary, Bytes& out) {
  using K = RedError::Kind;
  if (primary_payload_type > 127) return make_unexpected(RedError{K::PayloadType, primary_payload_type});
  size_t data_total = 0;
  for (const RedBlock& block : blocks) {
    if (block.payload_type > 127) return make_unexpected(RedError{K::PayloadType, block.payload_type});
    if (block.data.size() > kMaxRedBlockLength) return make_unexpected(RedError{K::BlockLength, block.data.size()});
    if (block.timestamp_offset > kMaxRedTimestampOffset)
      return make_unexpected(RedError{K::TimestampOffset, block.timestamp_offset});
    data_total += block.data.size();
  }
  size_t at = out.size();
  out.resize(at + 4 * blocks.size() + 1 + data_total + primary.size());
  uint8_t* p = out.data() + at;
  for (const RedBlock& block : blocks) {
    const size_t len = block.data.size();
    p[0] = static_cast<uint8_t>(0x80 | block.payload_type);
    p[1] = static_cast<uint8_t>(block.timestamp_offset >> 6);
    p[2] = static_cast<uint8_t>((block.timestamp_offset & 0x3F) << 2 | len >> 8);
    p[3] = static_cast<uint8_t>(len & 0xFF);
    p += 4;
  }
  *p++ = primary_payload_type;
  for (const RedBlock& block : blocks) p = std::copy(block.data.begin(), block.data.end(), p);
  std::copy(primary.begin(), primary.end(), p);
  return {};
}

std::string to_string(const RedError& error) {
  using K = RedError::Kind;
  switch (error.kind) {
    case K::BlockLength:
      return fmt::format("a redundant block of {} bytes, and a block holds at most 1023", error.value);
    case K::TimestampOffset:
      return fmt::format("a timestamp offset of {}, and a redundant block's offset is at most 16383", error.value);
    case K::PayloadType:
      return fmt::format("payload type {} is above 127", error.value);
  }
  return "unknown redundancy error";
}

}  // namespace tovrek::rtp
