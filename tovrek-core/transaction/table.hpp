#pragma once
// One slot table per transaction machine. Slots are reused last-in first-out
// through a free list, and each release moves the slot's generation on, so a
// handle stays valid exactly as long as its transaction lives. A slot whose
// generation reached 0xFFFFFFFF is retired for good rather than wrap.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

template <class Record>
class TransactionTable {
 public:
  struct Slot {
    std::optional<Record> record;  // absent: the slot is vacant
    uint32_t retransmissions = 0;
    uint32_t generation = 0;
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
        return {index, s.generation};
      }
    }
    size_t n = slots_.size();
    uint32_t index = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                               : static_cast<uint32_t>(n);
    slots_.push_back(Slot{std::move(record), 0, 0});
    return {index, 0};
  }

  // Takes the record out; none (and no change) when the handle is stale.
  std::optional<Record> remove(SlotHandle h) {
    Slot* s = slot(h);
    if (!s) return std::nullopt;
    std::optional<Record> out = std::move(s->record);
    s->record.reset();
    s->retransmissions = 0;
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
    if (h.index >= slots_.size()) return nullptr;
    Slot& s = slots_[h.index];
    if (s.generation != h.generation || !s.record) return nullptr;
    return &s;
  }
  const Slot* slot(SlotHandle h) const { return const_cast<TransactionTable*>(this)->slot(h); }

  uint64_t live() const { return live_; }
  size_t slot_count() const { return slots_.size(); }
  // Every slot in index order, vacant ones included (for the timer pass and
  // the CANCEL search).
  const std::vector<Slot>& slots() const { return slots_; }
  std::vector<Slot>& slots() { return slots_; }

 private:
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t live_ = 0;
};

}  // namespace tovrek::core
