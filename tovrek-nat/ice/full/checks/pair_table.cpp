#include "tovrek-nat/ice/full/checks/pair_table.hpp"

#include <algorithm>

namespace tovrek::nat {

std::optional<size_t> PairTable::position(uint32_t id) const {
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

const CandidatePair* PairTable::find(uint32_t id) const {
  auto n = position(id);
  return n ? &pairs_[*n] : nullptr;
}

std::optional<size_t> PairTable::position(size_t stream, size_t local, size_t remote) const {
  auto it = by_candidates_.find({stream, local, remote});
  if (it == by_candidates_.end()) return std::nullopt;
  return it->second;
}

void PairTable::push_back(const CandidatePair& pair) {
  pairs_.push_back(pair);
  add(pairs_.size() - 1);
}

void PairTable::sort() {
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const CandidatePair& a, const CandidatePair& b) { return a.priority > b.priority; });
  rebuild();
}

void PairTable::clear() {
  pairs_.clear();
  rebuild();
}

void PairTable::set_state(size_t n, PairState state) {
  if (pairs_[n].state == state) return;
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
}

void PairTable::rebuild() {
  positions_.clear();
  by_candidates_.clear();
  waiting_.clear();
  pending_.clear();
  counts_.fill(0);
  for (size_t n = 0; n < pairs_.size(); ++n) add(n);
}

size_t ValidTable::push_back(const ValidPair& valid) {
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

void ValidTable::set_nominated(size_t n) { valid_[n].nominated = true; }

void ValidTable::clear() {
  valid_.clear();
  usable_.clear();
}

std::optional<size_t> ValidTable::best(size_t stream, uint16_t component) const {
  auto it = usable_.find({stream, component});
  if (it == usable_.end()) return std::nullopt;
  return it->second.rbegin()->second;
}

void ValidTable::add(size_t n) {
  const ValidPair& v = valid_[n];
  if (!v.failed) usable_[{v.stream, v.component}].insert({v.priority, n});
}

void ValidTable::remove(size_t n) {
  const ValidPair& v = valid_[n];
  if (v.failed) return;
  auto it = usable_.find({v.stream, v.component});
  it->second.erase({v.priority, n});
  if (it->second.empty()) usable_.erase(it);
}

}  // namespace tovrek::nat
