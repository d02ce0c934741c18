#pragma once
// The sending half of a real-time text stream: characters the host writes
// wait in a queue and leave in packets at the buffering interval, within the
// characters-per-second budget, each packet repeating the last ones' text
// as RFC 2198 redundancy when that was agreed. Times are durations since the
// stream started; the RTP clock of text runs at 1000 Hz.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/text/error.hpp"
#include "tovrek-rtp/text/settings.hpp"

namespace tovrek::rtp {

inline constexpr size_t kMaxTextPayload = 1023;  // bytes of primary text in one packet

struct TextPacket {
  Bytes payload;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
};

class TextStream {
 public:
  static Result<TextStream, TextSettingsError> create(const TextSettings& settings, uint32_t ssrc, uint16_t sequence,
                                                      uint32_t timestamp_base);

  Result<void, TextSettingsError> reconfigure(const TextSettings& settings);

  // Queues all of text or none of it.
  Result<void, TextError> queue(std::string_view text);

  std::optional<TextPacket> poll_transmit(Duration now);
  static Bytes write_packet(const TextPacket& packet);

  // Zero when the first packet is due at once.
  std::optional<Duration> next_deadline() const;

  const TextSettings& settings() const { return settings_; }
  size_t queued() const { return queue_.size(); }
  uint8_t repeats_pending() const { return repeats_pending_; }
  uint64_t budget() const { return budget_; }

 private:
  struct Sent {
    Bytes bytes;
    uint32_t timestamp = 0;
  };

  TextStream(const TextSettings& settings, uint32_t ssrc, uint16_t sequence, uint32_t timestamp_base);
  uint64_t budget_cap() const;

  std::deque<char32_t> queue_;
  std::deque<Sent> history_;
  TextSettings settings_;
  std::optional<Duration> last_send_;
  std::optional<Duration> last_packet_;
  std::optional<Duration> budget_at_;
  uint64_t budget_ = 0;  // thousandths of a character
  uint32_t ssrc_ = 0;
  uint32_t timestamp_base_ = 0;
  uint16_t sequence_ = 0;
  bool pending_cr_ = false;
  bool bom_pending_ = false;
  uint8_t repeats_pending_ = 0;
};

}  // namespace tovrek::rtp
