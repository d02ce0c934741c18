#pragma once
// The client side of WebSocket framing: a decoder for what the server
// sends, with its limits, and the masked frames this end sends.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::ua {

// The largest message, assembled or not, a link takes.
inline constexpr size_t kWebSocketMessageLimit = 262144;

namespace ws_opcode {
inline constexpr uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
}

namespace frame_event {
struct Text {
  Bytes bytes;
};
struct Binary {
  Bytes bytes;
};
struct Ping {
  Bytes payload;
};
struct Pong {
  Bytes payload;
};
struct Close {
  std::optional<uint16_t> code;
  std::string reason;
};
}  // namespace frame_event

using FrameEvent = std::variant<frame_event::Text, frame_event::Binary, frame_event::Ping, frame_event::Pong,
                                frame_event::Close>;

struct FrameError {
  enum class Kind : uint8_t {
    ReservedBits,
    ReservedOpcode,
    MaskedFrame,
    BadControlFrame,
    FragmentOutOfOrder,
    NonMinimalLength,
    MessageTooBig,
    InvalidUtf8,
    BadClosePayload,
  };
  Kind kind = Kind::ReservedBits;
  uint8_t opcode = 0;  // ReservedOpcode

  uint16_t close_code() const;
  bool operator==(const FrameError&) const = default;
};

std::string to_string(const FrameError& error);

class FrameDecoder {
 public:
  void push(ByteSpan bytes);
  // At most one event; none when more bytes are needed. The first error
  // sticks: later calls answer it again and pushed bytes are dropped.
  Result<std::optional<FrameEvent>, FrameError> next();
  bool failed() const { return error_.has_value(); }

 private:
  Result<std::optional<FrameEvent>, FrameError> fail(FrameError error);

  // Bytes before `read_` are decoded already; they are dropped when more
  // arrive, so a chunk of many frames is read once, not shifted per frame.
  Bytes buffer_;
  size_t read_ = 0;
  bool assembling_text_ = false;
  std::optional<Bytes> assembling_;
  std::optional<FrameError> error_;
};

// One final, masked frame around `payload`.
Bytes encode_client_frame(uint8_t opcode, ByteSpan payload, std::array<uint8_t, 4> mask);
// Text when the payload is UTF-8 (else InvalidUtf8), binary always.
Result<FrameEvent, FrameError> finish_message(bool text, Bytes payload);
Result<FrameEvent, FrameError> parse_close_payload(ByteSpan payload);

}  // namespace tovrek::ua
