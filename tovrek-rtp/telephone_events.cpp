#include "tovrek-rtp/telephone_events.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrek::rtp {

namespace {

// Serial-number order of RTP timestamps: positive when a lies after b.
int32_t timestamp_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

EventOutcome completed(const ReceivedEvent& event) { return {EventOutcome::Kind::Completed, event}; }
EventOutcome of(EventOutcome::Kind kind) { return {kind, {}}; }

}  // namespace

std::optional<char> event_digit(uint8_t event) {
  constexpr char kKeys[] = "0123456789*#ABCD";
  if (event < 16) return kKeys[event];
  return std::nullopt;
}

ReceivedEvent DtmfReceiver::current() const {
  return {event_digit(event_), timestamp_, duration_, event_, volume_};
}

Result<EventOutcome, EventTooShort> DtmfReceiver::on_packet(ByteSpan payload, uint32_t timestamp,
                                                            uint8_t payload_type) {
  using K = EventOutcome::Kind;
  if (payload_type != payload_type_) return of(K::Ignored);
  if (payload.size() < 4) return make_unexpected(EventTooShort{payload.size()});
  const uint8_t event = payload[0];
  const bool end = (payload[1] & 0x80) != 0;
  const uint8_t volume = payload[1] & 0x3F;
  const uint16_t duration = load_be16(payload.data() + 2);

  if (last_end_ && *last_end_ == timestamp) return of(K::Ignored);
  if (active_) {
    const int32_t after = timestamp_after(timestamp, timestamp_);
    if (after == 0) {
      volume_ = volume;
      duration_ = std::max(duration, duration_);
      if (!end) return of(K::Pending);
      active_ = false;
      last_end_ = timestamp_;
      return completed(current());
    }
    if (after < 0) return of(K::Ignored);
    // The old event's end packets were lost: it ends with what was seen.
    const ReceivedEvent old = current();
    last_end_ = timestamp_;
    timestamp_ = timestamp;
    duration_ = duration;
    event_ = event;
    volume_ = volume;
    return completed(old);
  }
  if (last_end_ && timestamp_after(timestamp, *last_end_) <= 0) return of(K::Ignored);
  if (!end) {
    active_ = true;
    timestamp_ = timestamp;
    duration_ = duration;
    event_ = event;
    volume_ = volume;
    return of(K::Pending);
  }
  // An end packet whose start was missed.
  last_end_ = timestamp;
  return completed({event_digit(event), timestamp, duration, event, volume});
}

std::optional<ReceivedEvent> DtmfReceiver::finish() {
  if (!active_) return std::nullopt;
  active_ = false;
  last_end_ = timestamp_;
  return current();
}

std::string to_string(const EventTooShort& error) {
  return fmt::format("a telephone-event payload of {} bytes, and an event needs 4", error.length);
}

std::string to_string(const ReceivedEvent& event) {
  return fmt::format("ReceivedEvent {{ digit: {}, timestamp: {}, duration: {}, event: {}, volume: {} }}",
                     event.digit ? fmt::format("Some('{}')", *event.digit) : std::string("None"), event.timestamp,
                     event.duration, event.event, event.volume);
}

}  // namespace tovrek::rtp
