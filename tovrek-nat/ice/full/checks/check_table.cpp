/*
 * Stores outstanding checks in a vector and keeps several indexes in step with it: position by
 * key, deadline, transaction ID, pair id, and a live count per stream. The indexes hold keys, so
 * when a removal moves a check only its entry in positions_ needs rewriting. Each path that adds,
 * removes or changes a check must update the indexes in the same call.
 */
#include "tovrek-nat/ice/full/checks/check_table.hpp"

#include <algorithm>

namespace tovrek::nat {

void CheckTable::push(CheckTransaction check) {
  const Key key = next_key_++;
  deadlines_.insert({check.deadline, key});
  // The size before the append is the position the check is about to take. All index entries are
  // made before the check is moved into the vector.
  positions_[key] = checks_.size();
  by_id_[check.transaction_id].push_back(key);
  count_live(check, true);
  if (check.kind == CheckKind::Connectivity) by_pair_[check.pair_id].push_back(key);
  checks_.push_back(std::move(check));
  keys_.push_back(key);
}

const CheckTransaction* CheckTable::find(const TransactionId& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  // The first in list order, as a walk of the list would find.
  size_t first = checks_.size();
  for (Key key : it->second) first = std::min(first, positions_.at(key));
  return first < checks_.size() ? &checks_[first] : nullptr;
}

void CheckTable::unindex_id(const TransactionId& id, Key key) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  std::erase(it->second, key);
  if (it->second.empty()) by_id_.erase(it);
}

std::optional<CheckTransaction> CheckTable::take(const TransactionId& id) {
  const CheckTransaction* found = find(id);
  if (!found) return std::nullopt;
  return take_at(static_cast<size_t>(found - checks_.data()));
}

std::optional<CheckTransaction> CheckTable::take(Key key) {
  auto at = positions_.find(key);
  if (at == positions_.end()) return std::nullopt;
  return take_at(at->second);
}

// Each index entry is found through the stored check's own deadline, ID, stream and pair, so the
// entries go before the check is moved out.
std::optional<CheckTransaction> CheckTable::take_at(size_t position) {
  deadlines_.erase({checks_[position].deadline, keys_[position]});
  positions_.erase(keys_[position]);
  unindex_id(checks_[position].transaction_id, keys_[position]);
  count_live(checks_[position], false);
  unindex_pair(checks_[position], keys_[position]);
  CheckTransaction ended = std::move(checks_[position]);
  // With four checks, taking position 1 moves the check at 3 into 1 and rewrites its position.
  // Taking position 3 only pops, which avoids moving the element onto itself.
  if (position + 1 != checks_.size()) {
    checks_[position] = std::move(checks_.back());
    keys_[position] = keys_.back();
    positions_[keys_[position]] = position;
  }
  checks_.pop_back();
  keys_.pop_back();
  return ended;
}

std::vector<CheckTable::Key> CheckTable::due(Instant now) const {
  std::vector<std::pair<size_t, Key>> found;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it)
    found.emplace_back(positions_.at(it->second), it->second);
  // The deadline index yields the checks by deadline; sorting by position restores list order.
  std::sort(found.begin(), found.end());
  std::vector<Key> keys;
  keys.reserve(found.size());
  for (const auto& [position, key] : found) keys.push_back(key);
  return keys;
}

std::optional<Instant> CheckTable::earliest_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

const CheckTransaction* CheckTable::get(Key key) const {
  auto at = positions_.find(key);
  return at == positions_.end() ? nullptr : &checks_[at->second];
}

// next_key_ is not reset, so a key held from before the clear cannot name a check pushed later.
void CheckTable::clear() {
  checks_.clear();
  keys_.clear();
  positions_.clear();
  deadlines_.clear();
  by_id_.clear();
  live_.clear();
  by_pair_.clear();
}

void CheckTable::unindex_pair(const CheckTransaction& check, Key key) {
  if (check.kind != CheckKind::Connectivity) return;
  auto it = by_pair_.find(check.pair_id);
  if (it == by_pair_.end()) return;
  std::erase(it->second, key);
  if (it->second.empty()) by_pair_.erase(it);
}

size_t CheckTable::live_connectivity(size_t stream) const {
  auto it = live_.find(stream);
  return it == live_.end() ? 0 : it->second;
}

void CheckTable::count_live(const CheckTransaction& check, bool in) {
  if (check.kind != CheckKind::Connectivity || check.abandoned) return;
  if (in) {
    ++live_[check.stream];
    return;
  }
  // The entry must exist: a check is counted out with the same stream, kind and abandoned flag it
  // was counted in with. That is why a change counts it out first and in again afterwards.
  auto it = live_.find(check.stream);
  if (--it->second == 0) live_.erase(it);
}

// The set entry still carries the old deadline, so the caller has to pass the value from before
// the change.
void CheckTable::reindex(size_t position, Instant before) {
  deadlines_.erase({before, keys_[position]});
  deadlines_.insert({checks_[position].deadline, keys_[position]});
}

}  // namespace tovrek::nat
