/*
 * Holds the check list and the valid list as vectors and answers lookups from maps and sets keyed
 * by position, so a query need not walk the list. A pair's state change takes it out of the
 * indexes under the old state and puts it back under the new one. Whatever moves positions ends in
 * a full rebuild. For unfreezing, counts of busy pairs and sets of Frozen positions, both kept by
 * foundation number, together decide which streams have something ready.
 */
#include "tovrek-nat/ice/full/checks/pair_table.hpp"

#include <algorithm>

namespace tovrek::nat {

std::optional<size_t> PairTable::position(uint32_t id) const {
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

// The pointer reaches into pairs_, so adding, sorting or erasing pairs can invalidate it;
// set_state leaves it good.
const CandidatePair* PairTable::find(uint32_t id) const {
  auto n = position(id);
  return n ? &pairs_[*n] : nullptr;
}

std::optional<size_t> PairTable::position(size_t stream, size_t local, size_t remote) const {
  auto it = by_candidates_.find({stream, local, remote});
  if (it == by_candidates_.end()) return std::nullopt;
  return it->second;
}

void PairTable::push_back(const CandidatePair& pair, std::optional<Foundations> foundations) {
  std::optional<FoundationKey> key;
  if (foundations) {
    // The map's size is read before the insertion, so new foundation pairs are numbered 0, 1, 2
    // and a repeat gets its earlier number back.
    auto [at, fresh] = foundation_keys_.try_emplace(
        std::pair<std::string, std::string>(foundations->first, foundations->second),
        static_cast<FoundationKey>(foundation_keys_.size()));
    key = at->second;
  }
  pairs_.push_back(pair);
  foundations_.push_back(key);
  add(pairs_.size() - 1);
}

void PairTable::sort() {
  std::vector<size_t> order(pairs_.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  // Sorting positions lets pairs_ and foundations_ follow the same permutation: priorities 5, 9, 5
  // give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return pairs_[a].priority > pairs_[b].priority; });
  std::vector<CandidatePair> pairs;
  std::vector<std::optional<FoundationKey>> foundations;
  pairs.reserve(order.size());
  foundations.reserve(order.size());
  for (size_t n : order) {
    pairs.push_back(std::move(pairs_[n]));
    foundations.push_back(foundations_[n]);
  }
  pairs_ = std::move(pairs);
  foundations_ = std::move(foundations);
  // Every index holds positions, and after reprioritise also stale priorities, so none can be
  // patched in place.
  rebuild();
}

void PairTable::clear() {
  pairs_.clear();
  foundations_.clear();
  // Numbering may restart at 0 only because no entry of foundations_ is left to refer to an old
  // number.
  foundation_keys_.clear();
  rebuild();
}

std::vector<size_t> PairTable::unfreezable(size_t stream) const {
  std::vector<size_t> out;
  auto ready = ready_.find(stream);
  if (ready == ready_.end()) return out;
  // A number in ready_ implies a non-empty frozen_ entry for that stream, so both at() calls
  // succeed, and the lowest position is the first in the list.
  for (FoundationKey f : ready->second) out.push_back(*frozen_.at(f).at(stream).begin());
  // ready_ is ordered by foundation number, not by place. The result is a copy, so the caller may
  // change states while going through it.
  std::sort(out.begin(), out.end());
  return out;
}

// Pair n is itself in the result if it is Frozen; a pair without foundations matches nothing.
std::vector<size_t> PairTable::frozen_alike(size_t n) const {
  std::vector<size_t> out;
  if (!foundations_[n]) return out;
  auto f = frozen_.find(*foundations_[n]);
  if (f == frozen_.end()) return out;
  for (const auto& [stream, positions] : f->second) out.insert(out.end(), positions.begin(), positions.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<uint64_t> PairTable::highest_pending(size_t stream, uint16_t component) const {
  auto it = pending_priorities_.find({stream, component});
  if (it == pending_priorities_.end()) return std::nullopt;
  // Emptied sets are erased in remove, so a set that is found has a last element.
  return *it->second.rbegin();
}

void PairTable::unready(size_t stream, FoundationKey f) {
  auto it = ready_.find(stream);
  if (it == ready_.end()) return;
  it->second.erase(f);
  if (it->second.empty()) ready_.erase(it);
}

void PairTable::ready_if_free(size_t stream, FoundationKey f) {
  auto b = busy_.find(f);
  if (b != busy_.end() && b->second > 0) return;
  auto fz = frozen_.find(f);
  if (fz == frozen_.end() || !fz->second.contains(stream)) return;
  ready_[stream].insert(f);
}

void PairTable::set_state(size_t n, PairState state) {
  if (pairs_[n].state == state) return;
  // remove reads the pair's current state to know which indexes hold it, so it must run before the
  // assignment.
  remove(n);
  pairs_[n].state = state;
  add(n);
}

size_t PairTable::pending(size_t stream) const {
  auto it = pending_.find(stream);
  return it == pending_.end() ? 0 : it->second;
}

void PairTable::add(size_t n) {
  const CandidatePair& p = pairs_[n];
  // Ids are unique until the pair counter saturates; then the first pair of
  // an id is the one found, as a walk of the list would find it.
  auto [at, fresh] = positions_.try_emplace(p.id, n);
  if (!fresh && n < at->second) at->second = n;
  auto [same, first] = by_candidates_.try_emplace({p.stream, p.local, p.remote}, n);
  if (!first && n < same->second) same->second = n;
  ++counts_[index(p.state)];
  if (pending_state(p.state)) ++pending_[p.stream];
  if (p.state == PairState::Waiting) waiting_[p.stream].insert(WaitingKey{p.priority, p.component, n});
  // A multiset, because several pairs of a component can share a priority.
  if (pending_state(p.state)) pending_priorities_[{p.stream, p.component}].insert(p.priority);
  // Pairs without foundations stay out of frozen_ and busy_, so unfreezable never returns them.
  if (!foundations_[n]) return;
  const FoundationKey f = *foundations_[n];
  if (p.state == PairState::Frozen) {
    frozen_[f][p.stream].insert(n);
    ready_if_free(p.stream, f);
  } else if (p.state == PairState::Waiting || p.state == PairState::InProgress) {
    // Only the step from 0 to 1 withdraws the foundation pair, and it does so in every stream with
    // Frozen pairs of it.
    if (busy_[f]++ == 0) {
      if (auto fz = frozen_.find(f); fz != frozen_.end())
        for (const auto& [stream, positions] : fz->second) unready(stream, f);
    }
  }
}

// Takes the pair out of the state indexes; its place by id stays.
void PairTable::remove(size_t n) {
  const CandidatePair& p = pairs_[n];
  --counts_[index(p.state)];
  if (pending_state(p.state)) {
    auto it = pending_.find(p.stream);
    if (--it->second == 0) pending_.erase(it);
  }
  if (p.state == PairState::Waiting) {
    auto it = waiting_.find(p.stream);
    it->second.erase(WaitingKey{p.priority, p.component, n});
    if (it->second.empty()) waiting_.erase(it);
  }
  if (pending_state(p.state)) {
    auto it = pending_priorities_.find({p.stream, p.component});
    // Erasing by iterator drops one entry: {5, 5} becomes {5}, where erasing by value would empty
    // it.
    it->second.erase(it->second.find(p.priority));
    if (it->second.empty()) pending_priorities_.erase(it);
  }
  if (!foundations_[n]) return;
  const FoundationKey f = *foundations_[n];
  if (p.state == PairState::Frozen) {
    auto fz = frozen_.find(f);
    auto positions = fz->second.find(p.stream);
    positions->second.erase(n);
    if (positions->second.empty()) {
      fz->second.erase(positions);
      unready(p.stream, f);
      if (fz->second.empty()) frozen_.erase(fz);
    }
  } else if (p.state == PairState::Waiting || p.state == PairState::InProgress) {
    // A move from Waiting to InProgress of the sole busy pair passes through zero: its streams
    // become ready here, and add withdraws them again.
    auto b = busy_.find(f);
    if (--b->second == 0) {
      busy_.erase(b);
      if (auto fz = frozen_.find(f); fz != frozen_.end())
        for (const auto& [stream, positions] : fz->second) ready_if_free(stream, f);
    }
  }
}

// foundation_keys_ is kept, since foundations_ still holds its numbers.
void PairTable::rebuild() {
  positions_.clear();
  by_candidates_.clear();
  waiting_.clear();
  pending_.clear();
  busy_.clear();
  frozen_.clear();
  ready_.clear();
  pending_priorities_.clear();
  counts_.fill(0);
  for (size_t n = 0; n < pairs_.size(); ++n) add(n);
}

size_t ValidTable::push_back(const ValidPair& valid) {
  // A duplicate keeps the older index for find, though the new one is returned.
  by_candidates_.try_emplace({valid.stream, valid.component, valid.local, valid.remote}, valid_.size());
  valid_.push_back(valid);
  add(valid_.size() - 1);
  return valid_.size() - 1;
}

void ValidTable::set_failed(size_t n, bool failed) {
  if (valid_[n].failed == failed) return;
  remove(n);
  valid_[n].failed = failed;
  add(n);
}

// No index depends on this flag, so it is written directly.
void ValidTable::set_nominated(size_t n) { valid_[n].nominated = true; }

std::optional<size_t> ValidTable::find(size_t stream, uint16_t component, size_t local, size_t remote) const {
  auto it = by_candidates_.find({stream, component, local, remote});
  if (it == by_candidates_.end()) return std::nullopt;
  return it->second;
}

void ValidTable::clear() {
  by_candidates_.clear();
  valid_.clear();
  usable_.clear();
}

std::optional<size_t> ValidTable::best(size_t stream, uint16_t component) const {
  auto it = usable_.find({stream, component});
  if (it == usable_.end()) return std::nullopt;
  // With (3, 5), (7, 1) and (7, 4) the last element is (7, 4), so entry 4 is returned.
  return it->second.rbegin()->second;
}

void ValidTable::add(size_t n) {
  const ValidPair& v = valid_[n];
  if (!v.failed) usable_[{v.stream, v.component}].insert({v.priority, n});
}

// Looks the entry up by its present priority, so it must run before that priority or the failed
// flag changes.
void ValidTable::remove(size_t n) {
  const ValidPair& v = valid_[n];
  if (v.failed) return;
  auto it = usable_.find({v.stream, v.component});
  it->second.erase({v.priority, n});
  if (it->second.empty()) usable_.erase(it);
}

}  // namespace tovrek::nat
