// WebSocket frames as a client reads and writes them: the server never
// masks, this end always does, and nothing but the framing is negotiated.
#include "tovrek-ua/websocket/frame.hpp"

#include <fmt/format.h>

#include <string_view>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {
namespace {

std::string_view frame_text_view(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Refuses 1004 to 1006, 1015 to 2999, and anything below 1000 or above 4999.
bool close_code_allowed(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Big-endian: bytes 01 2C read as 300. The caller must have checked that at + n bytes are there,
// and n may be at most 8 before high bytes shift out.
uint64_t read_be(ByteSpan b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

uint16_t FrameError::close_code() const {
  switch (kind) {
    case Kind::MessageTooBig: return 1009;
    case Kind::InvalidUtf8: return 1007;
    default: return 1002;
  }
}

std::string to_string(const FrameError& error) {
  using K = FrameError::Kind;
  switch (error.kind) {
    case K::ReservedBits: return "a reserved bit set with no extension agreed";
    case K::ReservedOpcode: return fmt::format("opcode {:#x}, which is reserved", error.opcode);
    case K::MaskedFrame: return "a masked frame from the server";
    case K::BadControlFrame: return "a control frame fragmented or over 125 bytes";
    case K::FragmentOutOfOrder: return "a fragment out of order";
    case K::NonMinimalLength: return "a payload length not written in its minimal form";
    case K::MessageTooBig: return fmt::format("a message over {} bytes", kWebSocketMessageLimit);
    case K::InvalidUtf8: return "text that is not UTF-8";
    case K::BadClosePayload: return "a close frame with a body no close may carry";
  }
  return {};
}

void FrameDecoder::push(ByteSpan bytes) {
  if (error_) return;
  if (read_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<FrameEvent>, FrameError> FrameDecoder::fail(FrameError error) {
  // Keeping the error makes it stick. Everything buffered, a half-built message included, is let
  // go because nothing more will be decoded.
  error_ = error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  read_ = 0;
  assembling_.reset();
  return make_unexpected(error);
}

// Parses the header afresh on each call until the whole frame is buffered, since read_ moves only
// past complete frames. Faults visible in the header are reported without waiting for the payload.
// Non-final fragments loop on to the next frame.
Result<std::optional<FrameEvent>, FrameError> FrameDecoder::next() {
  using K = FrameError::Kind;
  for (;;) {
    if (error_) return make_unexpected(*error_);
    const ByteSpan buffer = ByteSpan(buffer_).subspan(read_);
    if (buffer.size() < 2) return std::optional<FrameEvent>{};
    const uint8_t b0 = buffer[0], b1 = buffer[1];
    if (b0 & 0x70) return fail({K::ReservedBits});
    const uint8_t opcode = b0 & 0x0F;
    const bool fin = (b0 & 0x80) != 0;
    if (opcode > 2 && opcode != 8 && opcode != 9 && opcode != 10) return fail({K::ReservedOpcode, opcode});
    if (b1 & 0x80) return fail({K::MaskedFrame});
    const uint8_t code = b1 & 0x7F;
    const bool control = opcode >= 8;
    // Codes 126 and 127 announce a longer length field, so either one means a control payload over
    // 125 bytes.
    if (control && (!fin || code >= 126)) return fail({K::BadControlFrame});

    size_t header = 2;
    uint64_t length = code;
    if (code == 126) {
      if (buffer.size() < 4) return std::optional<FrameEvent>{};
      length = read_be(buffer, 2, 2);
      // Lengths up to 125 fit the second byte, so 7E 00 7D, which spells 125 the long way, is
      // refused.
      if (length < 126) return fail({K::NonMinimalLength});
      header = 4;
    } else if (code == 127) {
      if (buffer.size() < 10) return std::optional<FrameEvent>{};
      // A length with its top bit set turns negative here, and so fails the minimal-length test
      // below rather than the size limit.
      const auto signed_length = static_cast<int64_t>(read_be(buffer, 2, 8));
      if (signed_length < 65536) return fail({K::NonMinimalLength});
      length = static_cast<uint64_t>(signed_length);
      // Checked before the sum below, which therefore adds two values of at most 262144 and cannot
      // wrap.
      if (length > kWebSocketMessageLimit) return fail({K::MessageTooBig});
      header = 10;
    }
    if (!control) {
      // Fragments count towards one limit: with 200000 bytes held, a frame of 70000 is refused
      // before its body is awaited, as 270000 exceeds 262144.
      const uint64_t open = assembling_ ? assembling_->size() : 0;
      if (open + length > kWebSocketMessageLimit) return fail({K::MessageTooBig});
    }
    // The checks above proved the header is present, so the subtraction cannot wrap.
    if (buffer.size() - header < length) return std::optional<FrameEvent>{};

    const ByteSpan body = buffer.subspan(header, static_cast<size_t>(length));
    // Copied out because body points into buffer_, which may be cleared just below.
    Bytes payload(body.begin(), body.end());
    read_ += header + static_cast<size_t>(length);
    if (read_ == buffer_.size()) {
      buffer_.clear();
      read_ = 0;
    }

    switch (opcode) {
      case ws_opcode::kText:
      case ws_opcode::kBinary: {
        // A new message may not start inside an open one. Control frames may arrive between
        // fragments, and their cases leave assembling_ untouched.
        if (assembling_) return fail({K::FragmentOutOfOrder});
        const bool text = opcode == ws_opcode::kText;
        if (fin) {
          auto done = finish_message(text, std::move(payload));
          if (!done) return fail(done.error());
          return std::optional<FrameEvent>(std::move(*done));
        }
        assembling_text_ = text;
        assembling_ = std::move(payload);
        continue;
      }
      case ws_opcode::kContinuation: {
        if (!assembling_) return fail({K::FragmentOutOfOrder});
        assembling_->insert(assembling_->end(), payload.begin(), payload.end());
        if (!fin) continue;
        Bytes whole = std::move(*assembling_);
        // Moving the bytes out leaves the optional engaged; without the reset the next text frame
        // would be taken for one inside an open message.
        assembling_.reset();
        auto done = finish_message(assembling_text_, std::move(whole));
        if (!done) return fail(done.error());
        return std::optional<FrameEvent>(std::move(*done));
      }
      case ws_opcode::kClose: {
        auto close = parse_close_payload(payload);
        if (!close) return fail(close.error());
        return std::optional<FrameEvent>(std::move(*close));
      }
      case ws_opcode::kPing: return std::optional<FrameEvent>(frame_event::Ping{std::move(payload)});
      default: return std::optional<FrameEvent>(frame_event::Pong{std::move(payload)});
    }
  }
}

Bytes encode_client_frame(uint8_t opcode, ByteSpan payload, std::array<uint8_t, 4> mask) {
  const size_t n = payload.size();
  Bytes out;
  // 14 covers the largest header: 2 bytes, 8 of length and 4 of mask.
  out.reserve(n + 14);
  out.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0F)));
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n < 65536) {
    // A payload of 300 bytes gives FE 01 2C: the mask bit with 126, then the length, high byte
    // first.
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  const size_t at = out.size();
  out.resize(at + n);
  for (size_t i = 0; i < n; ++i) out[at + i] = payload[i] ^ mask[i & 3];
  return out;
}

Result<FrameEvent, FrameError> finish_message(bool text, Bytes payload) {
  if (!text) return FrameEvent(frame_event::Binary{std::move(payload)});
  // Checked on the whole message, since a character may be split between fragments.
  if (!is_utf8(frame_text_view(payload))) return make_unexpected(FrameError{FrameError::Kind::InvalidUtf8});
  return FrameEvent(frame_event::Text{std::move(payload)});
}

// An empty body is a close without a code. Otherwise two bytes of code lead, 03 E8 being 1000, and
// the rest is the reason, possibly empty. A lone byte cannot hold a code.
Result<FrameEvent, FrameError> parse_close_payload(ByteSpan payload) {
  if (payload.empty()) return FrameEvent(frame_event::Close{});
  if (payload.size() == 1) return make_unexpected(FrameError{FrameError::Kind::BadClosePayload});
  const auto code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  if (!close_code_allowed(code)) return make_unexpected(FrameError{FrameError::Kind::BadClosePayload});
  std::string_view reason = frame_text_view(payload.subspan(2));
  if (!is_utf8(reason)) return make_unexpected(FrameError{FrameError::Kind::InvalidUtf8});
  return FrameEvent(frame_event::Close{code, std::string(reason)});
}

}  // namespace tovrek::ua
