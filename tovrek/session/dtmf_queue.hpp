#pragma once
// Keypad digits queued on a call: checked whole before anything is queued,
// then sent frame by frame by the send pipeline.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct MediaSession;

// A key of the keypad: kind 0 a digit (value 0-9), 1 "*", 2 "#", 3 a letter (value 0-3 for A-D).
struct Key {
  uint8_t kind = 0;
  uint8_t value = 0;
  bool operator==(const Key&) const = default;
};

// Walks a digit text one character at a time.
class KeyReader {
 public:
  explicit KeyReader(std::string_view text) : text_(text) {}
  // The next key, none at the end, or UnknownDigit naming the character.
  Result<std::optional<Key>, MediaError> next_key();

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// RFC 4733 event code of a key: 0-9, 10 "*", 11 "#", 12-15 A-D.
uint8_t key_event_code(Key key);

// Telephone events when the call agreed them, else keypad tones in the audio;
// the number of digits queued.
Result<size_t, MediaError> call_send_dtmf_body(MediaSession& session, std::string_view digits, Duration duration);

}  // namespace tovrek::session
