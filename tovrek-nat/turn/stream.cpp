/*
 * Cuts frames by their first byte: append adds bytes at the end, next_message takes one frame from
 * the front by moving read_, and a framing error stops both.
 */
#include "tovrek-nat/turn/stream.hpp"

#include "tovrek-nat/stun/attributes.hpp"

namespace tovrek::nat {

void TurnStreamBuffer::append(ByteSpan bytes) {
  if (error_) return;
  // Erasing here, not in next_message, is what keeps a returned view usable until the next append.
  if (read_ > 0) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<ByteSpan>, TurnStreamError> TurnStreamBuffer::next_message() {
  if (error_) return make_unexpected(*error_);
  ByteSpan rest = ByteSpan(bytes_).subspan(read_);
  if (rest.empty()) return std::optional<ByteSpan>{};
  auto fail = [&](TurnStreamError e) -> Result<std::optional<ByteSpan>, TurnStreamError> {
    bytes_.clear();
    read_ = 0;
    error_ = e;
    return make_unexpected(e);
  };
  uint8_t first = rest[0];
  size_t message = 0;
  size_t frame = 0;
  if (first <= 3) {
    if (rest.size() < kStunHeaderSize) return std::optional<ByteSpan>{};
    uint16_t length = load_be16(rest.data() + 2);
    if (length % 4 != 0) return fail(TurnStreamError::length_not_multiple_of_four(length));
    message = frame = kStunHeaderSize + length;
  } else if ((first & 0xF0) == 0x40) {
    if (rest.size() < 4) return std::optional<ByteSpan>{};
    message = 4 + size_t{load_be16(rest.data() + 2)};
    // ChannelData is padded to four bytes on a stream: with 5 data bytes the message is 9 and the
    // frame 12, so the view leaves out the 3 padding bytes.
    frame = (message + 3) & ~size_t{3};
  } else {
    return fail(TurnStreamError::bad_first_byte(first));
  }
  if (rest.size() < frame) return std::optional<ByteSpan>{};
  read_ += frame;
  return std::optional<ByteSpan>{rest.first(message)};
}

}  // namespace tovrek::nat
