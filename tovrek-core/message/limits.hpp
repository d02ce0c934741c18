#pragma once
// The bounds a received or written message is held to; each is refused above,
// not at, its value.
#include <cstdint>

namespace tovrek::core {

struct MessageLimits {
  uint32_t message_bytes = 65535;  // the whole message handed to the parser
  uint32_t value_bytes = 16384;    // one trimmed header value, folded lines included
  uint16_t header_fields = 128;    // header fields in one message

  // What received messages are held to unless the endpoint says otherwise.
  static constexpr MessageLimits defaults() { return {}; }
  // What a message this end has written is re-read with.
  static constexpr MessageLimits written() { return {65535, 65535, 128}; }

  bool operator==(const MessageLimits&) const = default;
};

}  // namespace tovrek::core
