#pragma once
// RFC 4733 telephone events received: one report per key press. An event comes
// as a run of packets sharing one timestamp with growing durations, its end
// packet repeated; it is reported once, with its final duration, even when the
// end packets are lost.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::rtp {

struct ReceivedEvent {
  std::optional<char> digit;  // "0".."9", "*", "#", "A".."D" for codes 0 to 15
  uint32_t timestamp = 0;
  uint16_t duration = 0;  // timestamp units
  uint8_t event = 0;
  uint8_t volume = 0;
  bool operator==(const ReceivedEvent&) const = default;
};

// The key of an event code, none for codes 16 and above.
std::optional<char> event_digit(uint8_t event);

struct EventOutcome {
  enum class Kind : uint8_t { Ignored, Pending, Completed };
  Kind kind = Kind::Ignored;
  ReceivedEvent completed;  // Completed
  bool operator==(const EventOutcome&) const = default;
};

// An event packet with fewer than 4 payload bytes.
struct EventTooShort {
  size_t length = 0;
  bool operator==(const EventTooShort&) const = default;
};

std::string to_string(const EventTooShort& error);
std::string to_string(const ReceivedEvent& event);

class DtmfReceiver {
 public:
  explicit DtmfReceiver(uint8_t payload_type) : payload_type_(payload_type) {}

  uint8_t payload_type() const { return payload_type_; }
  Result<EventOutcome, EventTooShort> on_packet(ByteSpan payload, uint32_t timestamp, uint8_t payload_type);
  // Ends the event in progress, if any, and reports it.
  std::optional<ReceivedEvent> finish();

 private:
  ReceivedEvent current() const;

  uint8_t payload_type_;
  bool active_ = false;
  uint32_t timestamp_ = 0;
  uint16_t duration_ = 0;
  uint8_t event_ = 0;
  uint8_t volume_ = 0;
  std::optional<uint32_t> last_end_;
};

}  // namespace tovrek::rtp
