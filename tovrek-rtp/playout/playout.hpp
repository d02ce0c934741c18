#pragma once
// The jitter buffer of one receive stream. Packets are ordered by sequence
// number in a ring of slots; the depth aims at the 98th percentile of the
// arrival delay and changes only while the far end pauses (a frame dropped to
// shrink, one concealed to stretch), except that a buffer far behind is
// flushed at once. Time arrives with each packet; a pop happens when the
// caller plays a frame. Depths and targets count frames.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-rtp/playout/delay_histogram.hpp"
#include "tovrek-rtp/playout/types.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {

// 512 bits, one per position.
class Bitmap512 {
 public:
  bool test(size_t i) const { return (words_[(i / 64) % 8] >> (i % 64)) & 1; }
  void set(size_t i) { words_[(i / 64) % 8] |= uint64_t{1} << (i % 64); }
  void clear(size_t i) { words_[(i / 64) % 8] &= ~(uint64_t{1} << (i % 64)); }
  void set_all() { words_.fill(UINT64_MAX); }
  void reset() { words_.fill(0); }
  size_t count() const;
  // Where position i is kept, to prefetch it.
  const void* word_of(size_t i) const { return &words_[(i / 64) % 8]; }

 private:
  std::array<uint64_t, 8> words_{};
};

// A position of the ring; the payload lives in the buffer arena, so the ring
// stays small and the few buffers in use stay warm.
struct PlayoutSlot {
  uint32_t timestamp = 0;
  uint32_t length = 0;  // payload octets
  uint16_t sequence = 0;
  uint16_t buffer = 0;  // index into the arena while occupied
  uint8_t occupied = 0;
  uint8_t marker = 0;
  uint8_t payload_type = 0;
};

class Playout {
 public:
  static constexpr uint16_t kNoBuffer = UINT16_MAX;

  Playout(uint32_t clock_rate, PlayoutConfig config);

  // Flushes, then starts afresh from the new values, keeping the counters and
  // the RFC 3611 bookkeeping.
  void reconfigure(uint32_t clock_rate, PlayoutConfig config);

  // `arrival` is the receive time since the stream's base instant.
  InsertOutcome insert(const RtpHeader& packet, Duration arrival);
  // Asks for the slot and the buffer an insert of that sequence number would
  // write, so that they arrive while the packet is checked and decrypted.
  void prefetch_insert(uint16_t sequence) const;
  // `paused`: the far end is in a pause (the last frame played was silence).
  PlayoutFrame pop(bool paused);
  std::optional<PlayoutPacket> peek() const;
  Quality statistics() const;

  // Accounts for everything between the playout point and the newest packet
  // as discarded or lost; moves nothing and empties no slot.
  void flush();
  // A new source: flushes, empties every slot and forgets the playout point,
  // keeping the counters, the learned histogram and the target.
  void restart();
  // Moves the playout point n frames forward.
  void skip(uint16_t n);

  // The low-water mark at which the buffer stretches, from the arrival regularity.
  uint16_t low_water_mark() const;

  const PlayoutCounters& counters() const { return statistics_; }
  const XrBookkeeping& xr() const { return xr_; }
  const DelayHistogram& histogram() const { return histogram_; }
  uint16_t capacity() const { return capacity_; }
  uint16_t min_depth() const { return min_depth_; }
  uint16_t max_depth() const { return max_depth_; }
  uint16_t target() const { return target_; }
  uint16_t occupied() const { return occupied_; }
  uint16_t head_sequence() const { return head_sequence_; }
  uint16_t highest_sequence() const { return highest_sequence_; }
  bool started() const { return started_ != 0; }
  bool primed() const { return primed_ != 0; }
  uint32_t depth() const;
  uint32_t frame_duration() const { return histogram_.frame_duration; }
  uint32_t clock_rate() const { return clock_rate_; }
  bool is_lost(uint16_t sequence) const { return loss_map_.test(sequence % 512); }

 private:
  size_t slot_of(uint16_t sequence) const;
  PlayoutSlot& head_slot() { return slots_[head_index_]; }
  void advance(uint32_t n = 1);
  void update_delay(uint16_t s, uint32_t t, uint32_t arrival, bool marker);
  void update_target();
  // Counts a frame at position `sequence` as missing (lost, loss map, loss event).
  void count_missing(uint16_t sequence);
  // Counts an occupied slot thrown away (discarded, loss event) and empties it.
  void discard_slot(PlayoutSlot& slot);
  // Empties a slot and hands its buffer back to the pool.
  void release(PlayoutSlot& slot);
  // The buffer a packet of `bytes` is stored in: the one freed last, else a new one.
  uint16_t acquire_buffer(size_t bytes);
  // Lays the arena out afresh for `count` buffers of `stride` octets, keeping their contents.
  void grow_arena(uint32_t count, uint32_t stride);
  uint8_t* buffer_data(uint16_t buffer);
  ByteSpan payload_of(const PlayoutSlot& slot) const;
  std::optional<uint32_t> first_occupied_offset() const;
  bool follows_played(uint16_t sequence, uint32_t timestamp, bool marker) const;
  void end_run();
  void record_history(bool concealed, uint32_t frames = 1);
  PlayoutFrame nothing();

  // The ring's position and the state every insert and pop reads, in the
  // object's first lines beside the storage they index, then the histogram's
  // scalars and the counters a frame bumps; what only losses, reports and
  // signalling touch comes last.
  uint64_t head_index_ = 0;
  uint16_t capacity_ = 1;
  uint16_t min_depth_ = 1;
  uint16_t max_depth_ = 1;
  uint16_t target_ = 1;
  uint16_t occupied_ = 0;
  uint16_t head_sequence_ = 0;
  uint16_t highest_sequence_ = 0;
  uint16_t arrival_credit_ = 0;
  uint8_t started_ = 0;
  uint8_t primed_ = 0;
  uint8_t delivered_last_ = 0;
  uint8_t run_active_ = 0;
  uint16_t run_length_ = 0;
  uint16_t peak_run_ = 0;
  uint32_t clock_rate_ = 1;
  uint32_t misses_ = 0;
  bool have_played_ = false;
  uint16_t played_sequence_ = 0;
  uint32_t played_timestamp_ = 0;

  // Arrival regularity.
  bool have_reference_ = false;
  uint16_t reference_sequence_ = 0;
  uint32_t reference_timestamp_ = 0;
  bool have_min_gap_ = false;
  uint32_t min_gap_ = 0;
  uint32_t pops_since_arrival_ = 0;
  uint32_t pops_sum_ = 0;
  uint32_t steps_sum_ = 0;
  uint32_t irregular_ = 0;
  uint16_t burst_floor_ = 0;
  uint8_t gap_count_ = 0;

  // Payload storage reused from packet to packet: `buffer_count_` buffers of
  // `stride_` octets, cache-line aligned from `arena_offset_`, at most one per
  // slot. Freed buffers are reused last-freed-first, so the one freed by the
  // last pop (held in `spare_`) takes the next packet.
  uint32_t stride_ = 0;
  uint16_t buffer_count_ = 0;
  uint16_t spare_ = kNoBuffer;
  uint8_t arena_offset_ = 0;
  uint16_t history_count_ = 0;
  std::vector<PlayoutSlot> slots_;
  std::vector<uint8_t> arena_;
  // The counters end with the received count, on the line of the history's
  // position and the histogram's first scalars: an insert reads that line
  // for all three, a pop for the position and the frame duration.
  PlayoutCounters statistics_;
  uint64_t history_index_ = 0;
  DelayHistogram histogram_;

  XrBookkeeping xr_;
  Bitmap512 history_;
  Bitmap512 loss_map_;
  std::vector<uint16_t> free_;
};

// Arrival time in timestamp units: the time times the clock rate, truncated to 32 bits.
uint32_t arrival_units(Duration arrival, uint32_t clock_rate);

}  // namespace tovrek::rtp
