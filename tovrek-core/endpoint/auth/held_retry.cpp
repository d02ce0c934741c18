/*
 * Keeps two small lists keyed by transaction, one of held requests and one of answer counts, both
 * through the same pair of helpers. New entries go to the back, so the front is the oldest and the
 * first to be evicted. Taking an entry removes it, which lets a held request be answered or
 * declined once unless it is put back.
 */
#include "tovrek-core/endpoint/auth/held_retry.hpp"

#include <algorithm>

namespace tovrek::core {
namespace {

// Replace-and-evict: the key's old entry goes, then the oldest when full.
template <class Entries, class Value>
void put(Entries& entries, size_t capacity, TransactionId id, Value value) {
  // Dropping the old entry first keeps a replacement from evicting another: a full list of 32
  // shrinks to 31 and the append makes it 32 again.
  std::erase_if(entries, [&](const auto& e) { return e.first == id; });
  if (entries.size() >= capacity) entries.erase(entries.begin());
  entries.emplace_back(id, std::move(value));
}

template <class Entries>
auto take_entry(Entries& entries, TransactionId id) -> std::optional<typename Entries::value_type::second_type> {
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
  if (it == entries.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  auto value = std::move(it->second);
  entries.erase(it);
  return value;
}

}  // namespace

void PendingChallenges::hold(TransactionId id, HeldRetry retry) { put(entries_, kCapacity, id, std::move(retry)); }

std::optional<HeldRetry> PendingChallenges::take(TransactionId id) { return take_entry(entries_, id); }

// The pointer leads into the vector, so any later hold or take can invalidate it.
const HeldRetry* PendingChallenges::find(TransactionId id) const {
  for (const auto& e : entries_)
    if (e.first == id) return &e.second;
  return nullptr;
}

void AnswerAttempts::set(TransactionId id, uint8_t attempts) { put(entries_, kCapacity, id, attempts); }

std::optional<uint8_t> AnswerAttempts::take(TransactionId id) { return take_entry(entries_, id); }

void AnswerAttempts::erase(TransactionId id) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == id; });
}

std::string to_string(const AnswerError& error) {
  switch (error.kind) {
    case AnswerError::Kind::Send: return to_string(error.send);
    case AnswerError::Kind::NothingHeld: return "nothing is held for this transaction";
    case AnswerError::Kind::NoCredentials: return "the credentials answer none of the challenges";
    case AnswerError::Kind::DialogSequence: return "the dialog has no sequence number left";
  }
  return "nothing is held for this transaction";
}

}  // namespace tovrek::core
