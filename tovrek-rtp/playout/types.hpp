#pragma once
// What a playout buffer is built from and what it answers: its configuration,
// the frame a pop gives, the outcome of an insert and the quality snapshot.
#include <cstdint>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::rtp {

inline constexpr uint16_t kMaxPlayoutSlots = 512;

struct PlayoutConfig {
  uint32_t frame_duration = 0;  // timestamp units in one frame; 0 counts as 1
  uint16_t capacity = 0;        // slots; 0 counts as 1, at most 512
  uint16_t min_depth = 0;       // frames
  uint16_t initial_depth = 0;   // frames, the target before anything was learned
  uint16_t max_depth = 0;       // frames
};

// The buffer a call's receive stream plays from: 100 slots, depth 1 to 25 frames
// aiming first at 2.
inline PlayoutConfig call_playout_config(uint32_t frame_duration) {
  return PlayoutConfig{frame_duration, 100, 1, 2, 25};
}

// A packet at the playout point; the payload is borrowed from the buffer and stays
// valid until the next insert, restart or reconfigure.
struct PlayoutPacket {
  ByteSpan payload;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;
};

struct PlayoutFrame {
  enum class Kind : uint8_t {
    Packet,   // play this packet
    Lost,     // a packet is missing at the playout point: conceal one frame
    Stretch,  // conceal one frame without consuming anything
    Empty,    // nothing to play
  };
  Kind kind = Kind::Empty;
  PlayoutPacket packet;  // Packet
};

struct InsertOutcome {
  enum class Kind : uint8_t { Accepted, Duplicate, Late };
  Kind kind = Kind::Accepted;
  uint32_t flushed = 0;  // Accepted: packets flushed out of the window to make room
  bool operator==(const InsertOutcome&) const = default;
};

// Counters of a receive stream's buffer, saturating.
struct PlayoutCounters {
  uint64_t lost = 0;
  uint64_t discarded_late = 0;
  uint64_t discarded_overflow = 0;
  uint64_t duplicates = 0;
  uint64_t reordered = 0;
  uint64_t shrunk = 0;
  uint64_t stretched = 0;
  uint64_t underruns = 0;
  uint64_t silenced = 0;
  // Every insert counts it: last, so that a buffer can keep it beside what
  // follows the counters.
  uint64_t received = 0;
  bool operator==(const PlayoutCounters&) const = default;
};

// The counters with the buffer's delays and recent loss, as a stream reports them.
struct Quality : PlayoutCounters {
  Duration delay;
  Duration target_delay;
  Duration jitter;
  float loss_rate = 0.0f;
  bool operator==(const Quality&) const = default;
};

// RFC 3611 burst/gap bookkeeping (Appendix A.2 with Gmin 16), one step per
// frame; a frame lost or discarded is a loss event.
struct XrBookkeeping {
  // Every frame played counts these two.
  uint64_t pkt = 0;
  uint64_t xr_expected = 0;
  uint64_t lost_run = 0;
  uint64_t c11 = 0;
  uint64_t c13 = 0;
  uint64_t c14 = 0;
  uint64_t c22 = 0;
  uint64_t c23 = 0;
  uint64_t c33 = 0;
  uint64_t xr_lost = 0;
  uint64_t xr_discarded = 0;
  uint8_t gmin = 16;
  bool operator==(const XrBookkeeping&) const = default;

  void loss_event();
  // n loss events in a row (closed form, for window jumps of any size).
  void loss_events(uint64_t n);
};

}  // namespace tovrek::rtp
