#pragma once
// The receiving half of a real-time text stream: recovers lost packets from
// RFC 2198 redundancy, puts blocks back in sequence order, waits a bounded
// time for a gap before marking it as lost text, and runs the T.140
// interpreter over what is in order. Times are durations since the stream
// started.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/text/t140.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {

enum class TextReceiveOutcome : uint8_t {
  MalformedRedundancy = 0,
  NewData = 4,
  NothingNew = 5,
  NotText = 6,
};

std::string to_string(TextReceiveOutcome outcome);

struct TextReceiverConfig {
  Duration gap_wait = Duration::from_secs(1);
  uint64_t pending_limit = 64;
  uint64_t char_limit = 4096;
  bool redundancy = false;
  uint8_t red_payload_type = 0;   // this end's numbers
  uint8_t t140_payload_type = 0;
};

class TextReceiver {
 public:
  explicit TextReceiver(const TextReceiverConfig& config) : config_(config) {}

  TextReceiveOutcome receive(const RtpHeader& packet, Duration now);

  std::optional<Duration> next_deadline() const;
  void expire(Duration now);

  // The next character or mark; an owed lost-text mark once the rest is taken.
  std::optional<char32_t> poll_char();

  const TextReceiverConfig& config() const { return config_; }
  size_t pending_blocks() const { return pending_.size(); }
  size_t waiting_chars() const { return chars_.size(); }
  bool loss_pending() const { return loss_pending_; }

 private:
  struct Held {
    Bytes bytes;
    Duration arrival;
  };

  void deliver();
  void skip_gap();
  bool push(char32_t c);

  TextReceiverConfig config_;
  bool started_ = false;
  uint64_t next_sequence_ = 0;
  std::deque<char32_t> chars_;
  T140Interpreter interpreter_;
  std::map<uint64_t, Held> pending_;
  bool loss_pending_ = false;
};

}  // namespace tovrek::rtp
