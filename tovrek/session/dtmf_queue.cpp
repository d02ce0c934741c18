/*
 * Turns a text of keypad characters into queued digits, as telephone events when the far end
 * agreed them and as in-band tones otherwise. Both paths read the text twice: count_keys parses it
 * whole, then the duration and the free room are checked, and the second pass does the pushing. A
 * refused call therefore leaves both queues as they were. The event queue keeps durations in RTP
 * timestamp units, the in-band queue in milliseconds.
 */
#include "tovrek/session/dtmf_queue.hpp"

#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek/session/event_sending.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

constexpr uint32_t kLeastMillis = 40;
constexpr uint32_t kMostMillis = 10'000;

// Rounds down to whole milliseconds, so 39.9 ms counts as 39 and is refused as too short.
// Durations past 32 bits saturate, which keeps them above the upper limit instead of wrapping into
// the allowed range.
uint32_t digit_millis(Duration d) {
  const uint64_t secs = d.secs();
  if (secs > UINT32_MAX / 1000) return UINT32_MAX;
  const uint64_t ms = secs * 1000 + d.subsec_nanos() / 1'000'000;
  // 4,294,967 s gets past the first check, yet with 999 ms more it makes 4,294,967,999, above the
  // 32-bit maximum of 4,294,967,295.
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

Result<void, MediaError> check_duration(Duration d) {
  const uint32_t ms = digit_millis(d);
  if (ms < kLeastMillis) return make_unexpected(MediaError::digit_too_short(d, Duration::from_millis(kLeastMillis)));
  if (ms > kMostMillis) return make_unexpected(MediaError::digit_too_long(d, Duration::from_millis(kMostMillis)));
  return {};
}

// The duration in RTP timestamp units at `clock_rate`, 2^32 - 1 at most.
uint32_t timestamp_units(Duration d, uint32_t clock_rate) {
  const uint64_t secs = d.secs();
  // Leaves room for the 999,999 microseconds the fraction can add, so the sum below cannot wrap.
  if (secs > (UINT64_MAX - 999'999) / 1'000'000) return UINT32_MAX;
  const uint64_t micros = secs * 1'000'000 + d.subsec_nanos() / 1000;
  if (clock_rate != 0 && micros > UINT64_MAX / clock_rate) return UINT32_MAX;
  // Multiplying before dividing keeps the precision: 100 ms at 8000 Hz is 100,000 microseconds and
  // gives 800 units.
  const uint64_t units = uint64_t{clock_rate} * micros / 1'000'000;
  return units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
}

// Every key of the text; a refused character leaves nothing parsed.
template <class Each>
Result<size_t, MediaError> each_key(std::string_view digits, Each each) {
  KeyReader reader(digits);
  size_t count = 0;
  while (true) {
    auto key = reader.next_key();
    if (!key) return make_unexpected(key.error());
    if (!*key) return count;
    each(**key);
    ++count;
  }
}

// A return of 0 also stands for an empty text, so callers must test `refused` to tell the two
// apart.
size_t count_keys(std::string_view digits, Result<void, MediaError>& refused) {
  auto counted = each_key(digits, [](Key) {});
  if (!counted) {
    refused = make_unexpected(counted.error());
    return 0;
  }
  return *counted;
}

}  // namespace

Result<std::optional<Key>, MediaError> KeyReader::next_key() {
  if (at_ >= text_.size()) return std::nullopt;
  const Utf8Step step = decode_utf8_step(text_, at_);
  at_ += step.length;
  // A sequence that decodes to no scalar becomes U+FFFD, which matches no key and so is refused
  // below like any other unknown character.
  const char32_t c = step.scalar.value_or(U'\uFFFD');
  if (c >= U'0' && c <= U'9') return Key{0, static_cast<uint8_t>(c - U'0')};
  if (c == U'*') return Key{1, 0};
  if (c == U'#') return Key{2, 0};
  if (c >= U'A' && c <= U'D') return Key{3, static_cast<uint8_t>(c - U'A')};
  if (c >= U'a' && c <= U'd') return Key{3, static_cast<uint8_t>(c - U'a')};
  return make_unexpected(MediaError::unknown_digit(c));
}

uint8_t key_event_code(Key key) {
  constexpr std::array<uint8_t, 4> kBase{0, 10, 11, 12};
  // The mask keeps the index inside the table. The value counts for digits and letters alone: D is
  // kind 3, value 3, and gives 12 + 3 = 15.
  return static_cast<uint8_t>(kBase[key.kind & 3] + (key.kind == 0 || key.kind == 3 ? key.value : 0));
}

Result<size_t, MediaError> call_send_dtmf_body(MediaSession& s, std::string_view digits, Duration duration) {
  Result<void, MediaError> refused;
  const size_t count = count_keys(digits, refused);
  if (!refused) return make_unexpected(refused.error());
  if (!s.negotiated.telephone_event_remote) return s.queue_dtmf(digits, duration);
  if (auto ok = check_duration(duration); !ok) return make_unexpected(ok.error());
  // Checked for the whole text at once, so the pushes below cannot run out of room halfway through
  // it.
  if (count > s.dialling.queued.room()) return make_unexpected(MediaError::of(MediaError::Kind::TooManyDigits));
  const uint32_t units = timestamp_units(duration, s.negotiated.codec.clock_rate);
  return each_key(digits, [&](Key key) { s.dialling.queued.push_back({key_event_code(key), units}); });
}

Result<size_t, MediaError> MediaSession::queue_dtmf(std::string_view digits, Duration duration) {
  Result<void, MediaError> refused;
  const size_t count = count_keys(digits, refused);
  if (!refused) return make_unexpected(refused.error());
  if (auto ok = check_duration(duration); !ok) return make_unexpected(ok.error());
  if (count > signals.inband_digits.room()) return make_unexpected(MediaError::of(MediaError::Kind::TooManyDigits));
  const uint32_t ms = digit_millis(duration);
  return each_key(digits, [&](Key key) { signals.inband_digits.push_back({key_event_code(key), ms}); });
}

// Drops the waiting digits of both paths and the one being sent. Resetting the sender also cancels
// its outstanding end repeats and pause, and the tone dialler starts afresh at the current codec's
// sample rate.
void MediaSession::stop_dialling() {
  dialling.queued.clear();
  reset_event_sender(*this);
  signals.inband_digits.clear();
  signals.dialler = idle_dialler(codec_info(codec.codec()).sample_rate);
}

}  // namespace tovrek::session
