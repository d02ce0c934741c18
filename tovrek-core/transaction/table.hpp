#pragma once
// One slot table per transaction machine. Slots are reused last-in first-out
// through a free list, and each release moves the slot's generation on, so a
// handle stays valid exactly as long as its transaction lives. A slot whose
// generation reached 0xFFFFFFFF is retired for good rather than wrap.
//
// The table also keeps its records' earliest timers in due order, so the
// timer pass and the next deadline cost what is due, not what is alive. A
// record may change its timers whenever it is reached for writing; every
// mutable access marks its slot, and the queue is brought up to date from
// the marked slots before it is read.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

struct TransactionTableTestAccess;

// A record with timers: the table queues it by its earliest one.
template <class Record>
concept TimedRecord = requires(const Record& r) {
  { r.next_deadline() } -> std::same_as<std::optional<Instant>>;
};

template <class Record>
class TransactionTable {
 public:
  struct Slot {
    std::optional<Record> record;  // absent: the slot is vacant
    uint32_t retransmissions = 0;
    uint32_t generation = 0;
    // The record's earliest timer as the queue holds it.
    std::optional<Instant> queued;
    bool marked = false;
  };

  // Puts a record into a free slot (or a new one) and names it.
  SlotHandle insert(Record record) {
    live_ += 1;
    if (!free_.empty()) {
      uint32_t index = free_.back();
      free_.pop_back();
      if (index < slots_.size()) {
        Slot& s = slots_[index];
        s.record.reset();
        s.record.emplace(std::move(record));
        s.retransmissions = 0;
        mark(index);
        return {index, s.generation};
      }
    }
    size_t n = slots_.size();
    uint32_t index = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                               : static_cast<uint32_t>(n);
    slots_.push_back(Slot{std::move(record), 0, 0, std::nullopt, false});
    mark(index);
    return {index, 0};
  }

  // Takes the record out; none (and no change) when the handle is stale.
  std::optional<Record> remove(SlotHandle h) {
    Slot* s = slot(h);
    if (!s) return std::nullopt;
    std::optional<Record> out = std::move(s->record);
    s->record.reset();
    s->retransmissions = 0;
    if (s->queued) timers_.erase({*s->queued, h.index});
    s->queued.reset();
    live_ -= 1;
    if (s->generation < std::numeric_limits<uint32_t>::max()) {
      s->generation += 1;
      free_.push_back(h.index);
    }
    return out;
  }

  Record* get(SlotHandle h) {
    Slot* s = slot(h);
    return s ? &*s->record : nullptr;
  }
  const Record* get(SlotHandle h) const {
    const Slot* s = slot(h);
    return s ? &*s->record : nullptr;
  }
  // The live slot a handle names, or null.
  Slot* slot(SlotHandle h) {
    Slot* s = find(h);
    if (s) mark(h.index);
    return s;
  }
  const Slot* slot(SlotHandle h) const { return const_cast<TransactionTable*>(this)->find(h); }

  uint64_t live() const { return live_; }
  size_t slot_count() const { return slots_.size(); }
  // Every slot in index order, vacant ones included (for the CANCEL and
  // transport searches).
  const std::vector<Slot>& slots() const { return slots_; }

  // The earliest timer of any record; none when nothing is armed.
  std::optional<Instant> first_due() const {
    settle();
    return timers_.empty() ? std::nullopt : std::optional(timers_.begin()->first);
  }
  // The record whose earliest timer comes first of all; none when nothing
  // is armed.
  std::optional<SlotHandle> first_timed() const {
    settle();
    if (timers_.empty()) return std::nullopt;
    const uint32_t index = timers_.begin()->second;
    return SlotHandle{index, slots_[index].generation};
  }
  // Appends the handle of every record whose earliest timer is due at `now`,
  // in slot order.
  void collect_due(Instant now, std::vector<SlotHandle>& out) const {
    settle();
    const size_t first = out.size();
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it)
      out.push_back({it->second, slots_[it->second].generation});
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const SlotHandle& a, const SlotHandle& b) { return a.index < b.index; });
  }

 private:
  // Tests age a slot's generation through it.
  friend struct TransactionTableTestAccess;

  Slot* find(SlotHandle h) {
    if (h.index >= slots_.size()) return nullptr;
    Slot& s = slots_[h.index];
    if (s.generation != h.generation || !s.record) return nullptr;
    return &s;
  }

  void mark(uint32_t index) const {
    if constexpr (!TimedRecord<Record>) return;
    Slot& s = slots_[index];
    if (s.marked) return;
    s.marked = true;
    marked_.push_back(index);
  }

  // Moves each marked slot's queue entry to its record's earliest timer.
  void settle() const {
    for (uint32_t index : marked_) {
      Slot& s = slots_[index];
      s.marked = false;
      std::optional<Instant> due;
      if constexpr (TimedRecord<Record>)
        if (s.record) due = s.record->next_deadline();
      if (due == s.queued) continue;
      if (s.queued) timers_.erase({*s.queued, index});
      if (due) timers_.insert({*due, index});
      s.queued = due;
    }
    marked_.clear();
  }

  // The queue is kept up to date lazily, also from const readers.
  mutable std::vector<Slot> slots_;
  mutable std::vector<uint32_t> marked_;
  mutable std::set<std::pair<Instant, uint32_t>> timers_;
  std::vector<uint32_t> free_;
  uint64_t live_ = 0;
};

}  // namespace tovrek::core
