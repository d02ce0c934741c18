#pragma once
// The endpoint's queue of timed entries besides the transactions' own timers:
// keep-alives, pong waits, reliable provisional retransmissions and answer
// deadlines. Ordered by due instant, then by insertion, so entries due at the
// same instant fire in the order they were queued.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "tovrek-base/time.hpp"

namespace tovrek::core {

enum class DeadlineKind : uint32_t {
  Keepalive = 0,            // id: transport id
  PongWait = 1,             // id: transport id
  ReliableProvisional = 2,  // id, generation: the provisional record's
  AnswerDeadline = 3,       // id, generation: the non-INVITE server's
};

struct DeadlineEntry {
  DeadlineKind kind = DeadlineKind::Keepalive;
  // What the deadline is for: a transport id, or a record's index.
  uint32_t id = 0;
  // The record's generation, for the kinds that name a record; else 0.
  uint32_t generation = 0;
  bool operator==(const DeadlineEntry&) const = default;
};

struct DeadlineKey {
  Instant due;
  uint64_t sequence = 0;
  auto operator<=>(const DeadlineKey&) const = default;
};

class EndpointDeadlines {
 public:
  // Owners keep the key to cancel the entry later.
  DeadlineKey insert(Instant due, DeadlineEntry entry) {
    DeadlineKey key{due, next_sequence_++};
    entries_.emplace(key, entry);
    return key;
  }
  bool remove(const DeadlineKey& key) { return entries_.erase(key) > 0; }
  std::optional<Instant> first_due() const {
    return entries_.empty() ? std::nullopt : std::optional(entries_.begin()->first.due);
  }
  // Takes the first entry when it is due at or before `now`.
  std::optional<std::pair<DeadlineKey, DeadlineEntry>> pop_due(Instant now) {
    if (entries_.empty() || entries_.begin()->first.due > now) return std::nullopt;
    auto out = *entries_.begin();
    entries_.erase(entries_.begin());
    return out;
  }
  const DeadlineEntry* find(const DeadlineKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<DeadlineKey, DeadlineEntry> entries_;
  uint64_t next_sequence_ = 0;
};

}  // namespace tovrek::core
