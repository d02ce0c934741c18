/*
 * A jitter buffer: insert copies arriving RTP payloads into a ring of slots indexed by sequence
 * number, and pop hands out one frame per call in order. The head's index and sequence move
 * together, and occupied_ must match the slots in use. Arrivals feed the delay histogram, which
 * sets the target depth; pop fills to that depth before playing, and in pauses stretches or
 * shrinks the queue between a low and a high mark. Payloads live in one arena whose buffers are
 * recycled by index.
 */
#include "tovrek-rtp/playout/playout.hpp"
#include "tovrek-rtp/saturating.hpp"

#include <algorithm>
#include <bit>

namespace tovrek::rtp {
namespace {

void add_to_counter(uint64_t& v, uint64_t n) { v = n > UINT64_MAX - v ? UINT64_MAX : v + n; }
void bump_counter(uint64_t& v) { add_to_counter(v, 1); }
uint16_t capped_u16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 65535)); }

// A product of timestamp units saturated at 32 bits.
uint32_t units(uint64_t a, uint64_t b) { return static_cast<uint32_t>(std::min<uint64_t>(a * b, UINT32_MAX)); }

Duration seconds_of(uint32_t ticks, uint32_t clock_rate) {
  // The product is taken first to keep the fraction, and fits 64 bits for a 32-bit tick count. 160
  // ticks at 8000 Hz give 20 ms.
  return Duration::from_nanos(uint64_t{ticks} * Duration::kNanosPerSecond / clock_rate);
}

// Rounded-down square root found one binary digit at a time, from the highest power of four: 10
// subtracts 4, then 5, and ends with 3.
uint32_t isqrt(uint32_t v) {
  uint32_t r = 0;
  for (uint32_t bit = uint32_t{1} << 30; bit != 0; bit >>= 2) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
  }
  return r;
}

}  // namespace

// pkt is the number of packets received since the last loss. At gmin or more, the earlier run of
// losses is over and is counted as isolated (c14) or longer (c13); below it, this loss joins the
// run, directly adjacent (c33) or after pkt packets (c23). Those pkt packets make pkt - 1 steps
// from one received packet to the next, hence c22.
void XrBookkeeping::loss_event() {
  if (pkt >= gmin) {
    if (lost_run == 1)
      bump_counter(c14);
    else
      bump_counter(c13);
    lost_run = 1;
    add_to_counter(c11, pkt);
  } else {
    bump_counter(lost_run);
    if (pkt == 0) {
      bump_counter(c33);
    } else {
      bump_counter(c23);
      add_to_counter(c22, pkt - 1);
    }
  }
  pkt = 0;
}

void XrBookkeeping::loss_events(uint64_t n) {
  // Without this, n - 1 would wrap for 0.
  if (n == 0) return;
  loss_event();
  // Every further event finds pkt at 0.
  add_to_counter(lost_run, n - 1);
  add_to_counter(c33, n - 1);
}

size_t Bitmap512::count() const {
  size_t n = 0;
  for (uint64_t w : words_) n += static_cast<size_t>(std::popcount(w));
  return n;
}

// 128 bits hold nanoseconds times clock rate. The cast to 32 bits wraps as RTP timestamps do,
// which is enough because arrivals are used through differences. 1.02 s at 8000 Hz gives 8160.
uint32_t arrival_units(Duration arrival, uint32_t clock_rate) {
  unsigned __int128 ns = static_cast<unsigned __int128>(arrival.secs()) * Duration::kNanosPerSecond + arrival.subsec_nanos();
  return static_cast<uint32_t>(ns * clock_rate / Duration::kNanosPerSecond);
}

Playout::Playout(uint32_t clock_rate, PlayoutConfig config) {
  capacity_ = config.capacity == 0 ? 1 : std::min<uint16_t>(config.capacity, kMaxPlayoutSlots);
  // Each bound is limited by the one before it, so min stays at or below max and clamp_depth does
  // not throw. With 8 slots, a max_depth of 20 becomes 7; with 1 slot all depths are 1.
  uint32_t top = std::max<uint32_t>(capacity_ - 1u, 1u);
  max_depth_ = static_cast<uint16_t>(clamp_depth(config.max_depth, 1, top));
  min_depth_ = static_cast<uint16_t>(clamp_depth(config.min_depth, 1, max_depth_));
  target_ = static_cast<uint16_t>(clamp_depth(config.initial_depth, min_depth_, max_depth_));
  clock_rate_ = std::max<uint32_t>(clock_rate, 1);
  histogram_ = DelayHistogram(clock_rate_, config.frame_duration);
  slots_.resize(capacity_);
  free_.reserve(capacity_);
}

void Playout::reconfigure(uint32_t clock_rate, PlayoutConfig config) {
  // Must run before the counters are copied, so that packets still held are booked in them.
  flush();
  PlayoutCounters counters = statistics_;
  XrBookkeeping xr = xr_;
  std::vector<uint8_t> arena = std::move(arena_);
  const uint32_t stride = stride_;
  const uint16_t count = buffer_count_;
  const uint8_t offset = arena_offset_;
  *this = Playout(clock_rate, config);
  statistics_ = counters;
  xr_ = xr;
  // Keep the grown payload storage, as many buffers as there are slots now.
  arena_ = std::move(arena);
  stride_ = stride;
  arena_offset_ = offset;
  buffer_count_ = std::min(count, capacity_);
  // The new slots are empty, so every kept buffer is free; pushing downwards leaves buffer 0 on
  // top.
  for (uint16_t i = buffer_count_; i-- > 0;) free_.push_back(i);
}

// The buffer just released is the next to be taken. Its bytes and slot.buffer stay as they are,
// which pop relies on to return the payload after releasing. The caller adjusts occupied_.
void Playout::release(PlayoutSlot& slot) {
  slot.occupied = 0;
  if (spare_ != kNoBuffer) free_.push_back(spare_);
  spare_ = slot.buffer;
}

uint16_t Playout::acquire_buffer(size_t bytes) {
  // Rounded up to 64 bytes: 172 becomes 192. All buffers grow together and keep their indices.
  if (bytes > stride_) grow_arena(buffer_count_, static_cast<uint32_t>((bytes + 63) / 64 * 64));
  if (spare_ != kNoBuffer) {
    uint16_t b = spare_;
    spare_ = kNoBuffer;
    return b;
  }
  if (free_.empty()) {
    // Every buffer is held by an occupied slot, so there are fewer than
    // capacity_. Doubling leaves a rising depth as few allocations as a ring
    // whose every slot has grown.
    const uint16_t count = buffer_count_;
    grow_arena(std::min<uint32_t>(std::max<uint32_t>(2u * count, 4u), capacity_), std::max<uint32_t>(stride_, 64));
    // From 4 to 8 buffers, 7, 6 and 5 go on the free list and 4 is returned.
    for (uint16_t i = buffer_count_; --i > count;) free_.push_back(i);
    return count;
  }
  uint16_t b = free_.back();
  free_.pop_back();
  return b;
}

void Playout::grow_arena(uint32_t count, uint32_t stride) {
  // The 63 spare bytes leave room to start at a multiple of 64: an address 16 past one gives an
  // offset of 48.
  std::vector<uint8_t> arena(size_t{count} * stride + 63);
  const auto offset = static_cast<uint8_t>((64 - reinterpret_cast<uintptr_t>(arena.data()) % 64) % 64);
  for (uint32_t i = 0; i < buffer_count_; ++i)
    std::copy_n(arena_.data() + arena_offset_ + size_t{i} * stride_, stride_, arena.data() + offset + size_t{i} * stride);
  arena_ = std::move(arena);
  arena_offset_ = offset;
  stride_ = stride;
  buffer_count_ = static_cast<uint16_t>(count);
}

uint8_t* Playout::buffer_data(uint16_t buffer) { return arena_.data() + arena_offset_ + size_t{buffer} * stride_; }

ByteSpan Playout::payload_of(const PlayoutSlot& slot) const {
  return ByteSpan(arena_.data() + arena_offset_ + size_t{slot.buffer} * stride_, slot.length);
}

void Playout::prefetch_insert(uint16_t sequence) const {
  // The arrival regularity, the histogram's scalars and first buckets, the counters.
  __builtin_prefetch(&pops_since_arrival_, 1);
  __builtin_prefetch(&histogram_, 1);
  __builtin_prefetch(&histogram_.buckets[0], 1);
  __builtin_prefetch(&statistics_.received, 1);
  if (slots_.empty()) return;
  const size_t slot = slot_of(sequence);
  if (slot < slots_.size()) __builtin_prefetch(&slots_[slot], 1);
  if (spare_ == kNoBuffer) return;
  const size_t at = arena_offset_ + size_t{spare_} * stride_;
  if (at < arena_.size()) __builtin_prefetch(arena_.data() + at, 1);
}

size_t Playout::slot_of(uint16_t sequence) const {
  // Unsigned 16-bit subtraction crosses the sequence wrap: from head 65534, sequence 1 is offset
  // 3. The result is meaningful for offsets below capacity_.
  uint16_t offset = static_cast<uint16_t>(sequence - head_sequence_);
  return static_cast<size_t>((head_index_ + offset) % capacity_);
}

void Playout::advance(uint32_t n) {
  head_index_ = (head_index_ + n) % capacity_;
  head_sequence_ = static_cast<uint16_t>(head_sequence_ + n);
}

uint32_t Playout::depth() const {
  // Counts gaps as well as packets: head 10 and highest 14 give 5. A highest one before the head,
  // as at the start, gives 0.
  int32_t d = static_cast<int16_t>(highest_sequence_ - head_sequence_) + 1;
  return d < 0 ? 0 : static_cast<uint32_t>(d);
}

void Playout::count_missing(uint16_t sequence) {
  bump_counter(statistics_.lost);
  // The bit lets insert move this number from lost to discarded if the packet turns up late.
  loss_map_.set(sequence % 512);
  bump_counter(xr_.xr_lost);
  bump_counter(xr_.xr_expected);
  xr_.loss_event();
}

// Books the packet as received but unplayed; occupied_ and the overflow counter are left to the
// caller.
void Playout::discard_slot(PlayoutSlot& slot) {
  release(slot);
  loss_map_.clear(slot.sequence % 512);
  bump_counter(xr_.xr_discarded);
  bump_counter(xr_.xr_expected);
  xr_.loss_event();
}

InsertOutcome Playout::insert(const RtpHeader& packet, Duration arrival_time) {
  const uint16_t s = packet.sequence;
  const uint32_t t = packet.timestamp;
  const uint32_t arrival = arrival_units(arrival_time, clock_rate_);

  if (!started_) {
    started_ = 1;
    head_sequence_ = s;
    head_index_ = 0;
    highest_sequence_ = static_cast<uint16_t>(s - 1);
  }

  if (static_cast<int16_t>(s - head_sequence_) < 0) {
    // A late packet still tells about the network delay, so it can raise the target.
    update_delay(s, t, arrival, false);
    bump_counter(statistics_.discarded_late);
    uint16_t behind = static_cast<uint16_t>(head_sequence_ - s);
    // The map repeats every 512 numbers, so older ones cannot be told apart. Clearing the bit
    // keeps a second copy from being moved again.
    if (behind <= 512 && loss_map_.test(s % 512)) {
      loss_map_.clear(s % 512);
      if (xr_.xr_lost > 0) {
        xr_.xr_lost -= 1;
        bump_counter(xr_.xr_discarded);
      }
    }
    return {InsertOutcome::Kind::Late, 0};
  }

  uint32_t flushed = 0;
  uint16_t ahead = static_cast<uint16_t>(s - head_sequence_);
  if (ahead >= capacity_) {
    // Window jump: s lands in the last slot.
    uint32_t j = uint32_t{ahead} - capacity_ + 1;
    uint32_t passed = std::min<uint32_t>(j, capacity_);
    for (uint32_t i = 0; i < passed; ++i) {
      uint16_t seq = static_cast<uint16_t>(head_sequence_ + i);
      PlayoutSlot& slot = slots_[(head_index_ + i) % capacity_];
      if (slot.occupied) {
        discard_slot(slot);
        ++flushed;
      } else {
        loss_map_.set(seq % 512);
        bump_counter(xr_.xr_lost);
        bump_counter(xr_.xr_expected);
        xr_.loss_event();
      }
    }
    // Numbers beyond the ring had no slot, so they are lost and booked in bulk.
    if (j > passed) {
      uint32_t rest = j - passed;
      if (rest >= 512) {
        loss_map_.set_all();
      } else {
        for (uint32_t i = 0; i < rest; ++i) loss_map_.set((head_sequence_ + passed + i) % 512);
      }
      add_to_counter(xr_.xr_lost, rest);
      add_to_counter(xr_.xr_expected, rest);
      xr_.loss_events(rest);
    }
    occupied_ = static_cast<uint16_t>(occupied_ - flushed);
    add_to_counter(statistics_.discarded_overflow, flushed);
    add_to_counter(statistics_.lost, j - flushed);
    advance(j);
  }

  PlayoutSlot& slot = slots_[slot_of(s)];
  if (slot.occupied) {
    bump_counter(statistics_.duplicates);
    return {InsertOutcome::Kind::Duplicate, 0};
  }

  // Acquire first: it may move the arena, which would leave an earlier buffer_data pointer
  // dangling.
  slot.buffer = acquire_buffer(packet.payload.size());
  slot.length = static_cast<uint32_t>(packet.payload.size());
  std::copy(packet.payload.begin(), packet.payload.end(), buffer_data(slot.buffer));
  slot.timestamp = t;
  slot.sequence = s;
  slot.payload_type = packet.payload_type;
  slot.marker = packet.marker ? 1 : 0;
  slot.occupied = 1;
  occupied_ = static_cast<uint16_t>(occupied_ + 1);
  if (arrival_credit_ < UINT16_MAX) ++arrival_credit_;
  bump_counter(statistics_.received);

  // A reordered packet feeds the histogram but not the cadence figures below, which need arrivals
  // in order.
  if (static_cast<int16_t>(s - highest_sequence_) < 0) {
    bump_counter(statistics_.reordered);
    update_delay(s, t, arrival, false);
    return {InsertOutcome::Kind::Accepted, flushed};
  }

  highest_sequence_ = s;
  update_delay(s, t, arrival, packet.marker);

  // The smallest number of pops between arrivals, per group of 64.
  uint32_t k = pops_since_arrival_;
  pops_since_arrival_ = 0;
  if (k > 0) {
    if (!have_min_gap_ || k < min_gap_) min_gap_ = k;
    have_min_gap_ = true;
    if (++gap_count_ >= 64) {
      burst_floor_ = capped_u16(min_gap_ - 1);
      have_min_gap_ = false;
      min_gap_ = 0;
      gap_count_ = 0;
    }
  }

  uint16_t d = static_cast<uint16_t>(s - reference_sequence_);
  bool regular_step = have_reference_ && d >= 1 && d <= 16 && !packet.marker;
  uint32_t ref_ts = reference_timestamp_;
  have_reference_ = true;
  reference_sequence_ = s;
  reference_timestamp_ = t;
  // Pops are compared with sequence steps where the timestamps keep pace, for example 2 packets
  // and 320 units with frames of 160; pauses and jumps count as irregular.
  if (regular_step && t - ref_ts == units(d, histogram_.frame_duration)) {
    pops_sum_ = sat_add32(pops_sum_, k);
    steps_sum_ = sat_add32(steps_sum_, d);
    if (steps_sum_ >= 3000) {
      // Halving fades old history while roughly keeping the ratio of pops to steps. irregular_
      // rounds up, so 5 becomes 3 and 1 stays 1.
      pops_sum_ /= 2;
      steps_sum_ /= 2;
      irregular_ -= irregular_ / 2;
    }
  } else {
    irregular_ = sat_inc(irregular_);
  }
  return {InsertOutcome::Kind::Accepted, flushed};
}

void Playout::update_delay(uint16_t s, uint32_t t, uint32_t arrival, bool marker) {
  // Transit time modulo 2^32; the unknown offset between the two clocks cancels when the histogram
  // subtracts its minimum.
  histogram_.update(s, t, arrival - t, marker, target_);
  update_target();
}

void Playout::update_target() {
  uint16_t candidate = static_cast<uint16_t>(clamp_depth(histogram_.percentile_candidate(), min_depth_, max_depth_));
  // Rises at once but falls one frame per 150 updates, so a short calm does not drain the buffer:
  // from 6 down to a candidate of 3 takes three such holds.
  if (candidate > target_) {
    target_ = candidate;
    histogram_.since_change = 0;
  } else if (candidate < target_ && histogram_.since_change >= kTargetHoldUpdates) {
    target_ = static_cast<uint16_t>(clamp_depth(target_ - 1u, min_depth_, max_depth_));
    histogram_.since_change = 0;
  }
}

uint16_t Playout::low_water_mark() const {
  // Estimates how far pops outrun arrivals over a long run, less a slack for noise. With pops_sum_
  // 1000, steps_sum_ 900, irregular_ 25, peak_run_ 50 and burst_floor_ 0: slack 11, excess 100,
  // num 8900, c 9, x 5, extra 6. At 8000 Hz and frames of 160 the 100 ms cap is 5, and a larger
  // target still overrides it.
  uint32_t slack = 2 * isqrt(irregular_) + 1;
  uint32_t excess = pops_sum_ > steps_sum_ ? pops_sum_ - steps_sum_ : 0;
  uint32_t extra = 2;
  if (excess > slack && pops_sum_ > 0) {
    uint64_t num = uint64_t{2} * (excess - slack) * peak_run_;
    uint64_t c = (num + pops_sum_ - 1) / pops_sum_;
    uint64_t x = c / 2 + 1;
    if (x >= 2) extra = capped_u16(std::min<uint64_t>(x, 65535) + burst_floor_ + 1);
  }
  uint32_t frames_100ms = (clock_rate_ / 10) / histogram_.frame_duration;
  uint32_t cap = std::max<uint32_t>(std::min<uint32_t>(max_depth_, frames_100ms), 2);
  return static_cast<uint16_t>(std::max<uint32_t>(std::min(cap, extra), target_));
}

std::optional<uint32_t> Playout::first_occupied_offset() const {
  if (occupied_ == 0) return std::nullopt;
  for (uint32_t i = 0; i < capacity_; ++i)
    if (slots_[(head_index_ + i) % capacity_].occupied) return i;
  return std::nullopt;
}

bool Playout::follows_played(uint16_t sequence, uint32_t timestamp, bool marker) const {
  if (!have_played_ || marker) return false;
  uint16_t step = static_cast<uint16_t>(sequence - played_sequence_);
  if (step < 1 || step > 16) return false;
  return timestamp - played_timestamp_ == units(step, histogram_.frame_duration);
}

void Playout::end_run() {
  // A longer run takes over at once, a shorter one lets the peak fade by a quarter: 40 then 20
  // gives 30.
  peak_run_ = std::max<uint16_t>(static_cast<uint16_t>(peak_run_ - peak_run_ / 4), run_length_);
  run_length_ = 0;
  run_active_ = 0;
}

void Playout::record_history(bool concealed, uint32_t frames) {
  frames = std::min<uint32_t>(frames, 512);
  for (uint32_t i = 0; i < frames; ++i) {
    size_t at = static_cast<size_t>(history_index_ % 512);
    if (concealed)
      history_.set(at);
    else
      history_.clear(at);
    history_index_ = (history_index_ + 1) % 512;
    if (history_count_ < 512) ++history_count_;
  }
}

PlayoutFrame Playout::nothing() {
  // Misses before the first played packet are not counted. The next packet played settles the
  // count in pop.
  if (have_played_) misses_ = sat_inc(misses_);
  return {};
}

PlayoutFrame Playout::pop(bool paused) {
  // What playing the head will write, asked for before the decisions that lead there.
  if (!slots_.empty()) __builtin_prefetch(&slots_[head_index_], 1);
  __builtin_prefetch(&xr_, 1);
  __builtin_prefetch(history_.word_of(history_index_ % 512), 1);
  __builtin_prefetch(loss_map_.word_of(head_sequence_ % 512), 1);
  pops_since_arrival_ = sat_inc(pops_since_arrival_);

  // A run opens at length 1 because it includes the packet that the previous call delivered.
  if (delivered_last_) {
    if (!paused && !run_active_) {
      run_active_ = 1;
      run_length_ = 1;
    } else if (paused && run_active_) {
      end_run();
    }
  }
  delivered_last_ = 0;

  // Each accepted packet grants one credit and each pop spends one, capped by what is queued, so
  // stretching needs recent arrivals behind it.
  uint16_t credit = std::min(arrival_credit_, occupied_);
  arrival_credit_ = credit > 0 ? static_cast<uint16_t>(credit - 1) : 0;

  if (!started_) return {};

  bool skip_to_marks = false;
  if (paused && misses_ > 0) {
    if (occupied_ == 0) {
      if (!primed_) return nothing();
      skip_to_marks = true;
    } else {
      // A packet that continues what was played ends the pause early.
      const PlayoutSlot& next = slots_[(head_index_ + *first_occupied_offset()) % capacity_];
      if (follows_played(next.sequence, next.timestamp, next.marker != 0)) paused = false;
    }
  }

  if (!skip_to_marks && !primed_) {
    auto first = first_occupied_offset();
    if (!first) return nothing();
    uint32_t threshold = paused ? low_water_mark() : target_;
    uint32_t k = *first;
    uint32_t d = depth();
    // The leading gap does not count: with k 2, depth 5 and threshold 4, just 3 are ready and pop
    // waits. d < k is tested first because the subtraction is unsigned.
    if (d < k || d - k < threshold) return nothing();
    skip(static_cast<uint16_t>(k));
    // Start after the last gap longer than the target: what comes before it is stale.
    uint32_t span = depth();
    uint32_t empties = 0;
    std::optional<uint32_t> start;
    for (uint32_t i = 0; i < span; ++i) {
      if (slots_[(head_index_ + i) % capacity_].occupied) {
        // With target_ 2 and a packet, three empties and a packet, start becomes 4.
        if (empties > target_) start = i;
        empties = 0;
      } else {
        ++empties;
      }
    }
    if (start) skip(static_cast<uint16_t>(*start));
    if (depth() < threshold) return nothing();
    primed_ = 1;
  }

  uint32_t low = low_water_mark();
  uint32_t high = std::min<uint32_t>(low + 1u + burst_floor_, 65535);
  uint32_t frames_200ms = std::max<uint32_t>((clock_rate_ / 5) / histogram_.frame_duration, 1);
  uint32_t d = depth();
  // Far above the mark the queue is cut straight down to high: with frames of 20 ms the margin is
  // 10, so high 6 and depth 17 skip 11.
  if (d > high && d - high > frames_200ms) {
    skip(static_cast<uint16_t>(d - high));
    d = depth();
  }

  if (paused) {
    // Removes one frame and goes on to play the next, so the queue shrinks by an extra frame in
    // this pop. A packet removed here is booked as received, not discarded.
    if (d > high) {
      PlayoutSlot& head = head_slot();
      if (head.occupied) {
        release(head);
        occupied_ = static_cast<uint16_t>(occupied_ - 1);
        bump_counter(statistics_.shrunk);
        bump_counter(xr_.xr_expected);
        bump_counter(xr_.pkt);
      } else {
        count_missing(head_sequence_);
      }
      advance();
    } else if (credit > 0 && d < low) {
      bump_counter(statistics_.stretched);
      return {PlayoutFrame::Kind::Stretch, {}};
    }
  }

  PlayoutSlot& head = head_slot();
  if (head.occupied) {
    // The payload stays in its buffer until the next insert takes it.
    release(head);
    loss_map_.clear(head.sequence % 512);
    bump_counter(xr_.xr_expected);
    bump_counter(xr_.pkt);
    occupied_ = static_cast<uint16_t>(occupied_ - 1);
    advance();
    uint32_t m = misses_;
    misses_ = 0;
    if (follows_played(head.sequence, head.timestamp, head.marker != 0)) {
      // Misses up to the size of the sequence gap are silence, the rest underruns: after 10,
      // packet 13 with 5 misses gives gap 2, silenced 2, underruns 3.
      uint32_t gap = static_cast<uint16_t>(head.sequence - played_sequence_) - 1u;
      uint32_t silenced = std::min(m, gap);
      add_to_counter(statistics_.silenced, silenced);
      add_to_counter(statistics_.underruns, m - silenced);
      if (m > gap) record_history(true, std::max<uint32_t>(m - silenced, 1));
    } else if (run_active_) {
      end_run();
    }
    have_played_ = true;
    played_sequence_ = head.sequence;
    played_timestamp_ = head.timestamp;
    record_history(false);
    delivered_last_ = 1;
    if (run_active_ && run_length_ < UINT16_MAX) ++run_length_;
    PlayoutPacket packet{payload_of(head), head.timestamp, head.sequence, head.payload_type, head.marker != 0};
    return {PlayoutFrame::Kind::Packet, packet};
  }
  // The head is missing but later packets wait, so it is given up as lost.
  if (occupied_ > 0) {
    count_missing(head_sequence_);
    advance();
    record_history(true);
    if (run_active_ && run_length_ < UINT16_MAX) ++run_length_;
    return {PlayoutFrame::Kind::Lost, {}};
  }
  // With nothing queued the head does not move, so the next number can still arrive in time, and
  // filling to the threshold starts over.
  primed_ = 0;
  return nothing();
}

std::optional<PlayoutPacket> Playout::peek() const {
  if (!started_) return std::nullopt;
  const PlayoutSlot& head = slots_[head_index_];
  // A missing head gives nothing even when later packets are queued.
  if (!head.occupied) return std::nullopt;
  return PlayoutPacket{payload_of(head), head.timestamp, head.sequence, head.payload_type, head.marker != 0};
}

Quality Playout::statistics() const {
  Quality q;
  static_cast<PlayoutCounters&>(q) = statistics_;
  uint32_t fd = histogram_.frame_duration;
  q.delay = started_ ? seconds_of(units(depth(), fd), clock_rate_) : Duration{};
  q.target_delay = seconds_of(units(target_, fd), clock_rate_);
  q.jitter = seconds_of(histogram_.jitter16 / 16, clock_rate_);
  // Share of concealed frames among at most the last 512: 8 of 400 gives 0.02, and an empty
  // history gives 0 instead of dividing by zero.
  q.loss_rate = history_count_ == 0 ? 0.0f
                                    : static_cast<float>(history_.count()) / static_cast<float>(history_count_);
  return q;
}

// Books what is queued but releases no slot and leaves the head alone; callers must reset or
// replace the window afterwards, or the same packets would be counted again.
void Playout::flush() {
  if (!started_) return;
  uint32_t d = depth();
  uint32_t discarded = 0;
  for (uint32_t i = 0; i < d; ++i) {
    const PlayoutSlot& slot = slots_[(head_index_ + i) % capacity_];
    uint16_t seq = static_cast<uint16_t>(head_sequence_ + i);
    if (slot.occupied) {
      ++discarded;
      loss_map_.clear(seq % 512);
      bump_counter(xr_.xr_discarded);
      bump_counter(xr_.xr_expected);
      xr_.loss_event();
    } else {
      count_missing(seq);
    }
  }
  add_to_counter(statistics_.discarded_overflow, discarded);
}

void Playout::restart() {
  flush();
  for (auto& slot : slots_)
    if (slot.occupied) release(slot);
  occupied_ = 0;
  arrival_credit_ = 0;
  started_ = 0;
  primed_ = 0;
  // Counters, target and buffers survive a restart; the next insert sets the head anew because
  // started_ is 0.
  histogram_.forget_source();
  have_reference_ = false;
  reference_sequence_ = 0;
  reference_timestamp_ = 0;
  misses_ = 0;
  // Old bits could match the new source's numbers and turn its late packets into discards.
  loss_map_.reset();
  have_played_ = false;
  played_sequence_ = 0;
  played_timestamp_ = 0;
  if (run_active_) end_run();
  delivered_last_ = 0;
}

// Drops n numbers from the head, packets as overflow and gaps as lost. n must not exceed depth(),
// or numbers beyond the highest received would count as missing.
void Playout::skip(uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    PlayoutSlot& head = head_slot();
    if (head.occupied) {
      discard_slot(head);
      occupied_ = static_cast<uint16_t>(occupied_ - 1);
      bump_counter(statistics_.discarded_overflow);
    } else {
      count_missing(head_sequence_);
    }
    advance();
  }
}

}  // namespace tovrek::rtp
