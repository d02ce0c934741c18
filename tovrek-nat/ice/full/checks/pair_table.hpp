#pragma once
// The check list and the valid list, each beside the indexes the agent's
// per-check work reads: the Waiting pairs of every stream in the order the
// paced pick takes them, the number of pairs in each state (of the whole list
// and of each stream), a pair's place by its id, and the best usable valid
// pair of every component. Every change of a pair's state goes through
// PairTable::set_state and every change of a valid pair's usability through
// ValidTable::set_failed, so the indexes stay in step with the lists.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovrek-nat/ice/full/check_list.hpp"

namespace tovrek::nat {

class PairTable {
 public:
  using const_iterator = std::vector<CandidatePair>::const_iterator;
  const_iterator begin() const { return pairs_.begin(); }
  const_iterator end() const { return pairs_.end(); }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const CandidatePair& operator[](size_t n) const { return pairs_[n]; }
  const CandidatePair& front() const { return pairs_.front(); }
  const CandidatePair& back() const { return pairs_.back(); }
  const std::vector<CandidatePair>& pairs() const { return pairs_; }

  // The place of the pair with that id, if it is in the list.
  std::optional<size_t> position(uint32_t id) const;
  const CandidatePair* find(uint32_t id) const;
  // The place of the first pair of those candidates in the stream.
  std::optional<size_t> position(size_t stream, size_t local, size_t remote) const;

  // The local and the remote foundation of a pair; none when its candidates
  // do not resolve. A pair's foundations stay for its life.
  using Foundations = std::pair<std::string_view, std::string_view>;
  void push_back(const CandidatePair& pair, std::optional<Foundations> foundations);
  // Highest priority first; equal priorities keep their order.
  void sort();
  // Removes every pair the predicate picks, keeping the others in order.
  template <class Pick>
  void erase_if(Pick pick) {
    size_t kept = 0;
    for (size_t n = 0; n < pairs_.size(); ++n) {
      if (pick(std::as_const(pairs_[n]))) continue;
      if (kept != n) {
        pairs_[kept] = std::move(pairs_[n]);
        foundations_[kept] = foundations_[n];
      }
      ++kept;
    }
    pairs_.resize(kept);
    foundations_.resize(kept);
    rebuild();
  }
  void clear();

  // The one way a pair's state changes.
  void set_state(size_t n, PairState state);
  // Changes a pair's flags or its valid entry. What the indexes are built on
  // (state, id, stream, component, priority, candidates) must stay as it was.
  template <class Change>
  void update(size_t n, Change change) {
    const CandidatePair before = pairs_[n];
    change(pairs_[n]);
    const CandidatePair& after = pairs_[n];
    if (after.state != before.state || after.id != before.id || after.stream != before.stream ||
        after.component != before.component || after.priority != before.priority || after.local != before.local ||
        after.remote != before.remote)
      throw std::logic_error("a pair's indexed fields changed outside its setters");
  }
  // Gives every pair the priority `priority_of` returns (none keeps its own),
  // then sorts the list again.
  template <class PriorityOf>
  void reprioritise(PriorityOf priority_of) {
    for (CandidatePair& p : pairs_)
      if (std::optional<uint64_t> priority = priority_of(std::as_const(p))) p.priority = *priority;
    sort();
  }

  // The first of the stream's Waiting pairs that `accept` takes, in the order
  // of the paced pick: highest priority first, then the lower component, then
  // the later in the list.
  template <class Accept>
  std::optional<size_t> first_waiting(size_t stream, Accept accept) const {
    auto it = waiting_.find(stream);
    if (it == waiting_.end()) return std::nullopt;
    for (const WaitingKey& key : it->second)
      if (accept(pairs_[key.position])) return key.position;
    return std::nullopt;
  }
  // Going down the list, the first Frozen pair of the stream for each pair of
  // foundations that no Waiting or InProgress pair anywhere shares.
  std::vector<size_t> unfreezable(size_t stream) const;
  // Every Frozen pair, of any stream, with the same foundations as pair n.
  std::vector<size_t> frozen_alike(size_t n) const;
  // The highest priority of the component's Frozen, Waiting or InProgress pairs.
  std::optional<uint64_t> highest_pending(size_t stream, uint16_t component) const;
  // Pairs of the whole list in that state.
  size_t count(PairState state) const { return counts_[index(state)]; }
  // Frozen, Waiting or InProgress pairs of the stream.
  size_t pending(size_t stream) const;

 private:
  struct WaitingKey {
    uint64_t priority;
    uint16_t component;
    size_t position;
    bool operator<(const WaitingKey& o) const {
      if (priority != o.priority) return priority > o.priority;
      if (component != o.component) return component < o.component;
      return position > o.position;
    }
  };
  static size_t index(PairState state) { return static_cast<size_t>(state); }
  void add(size_t n);
  void remove(size_t n);
  void rebuild();

  using FoundationKey = uint32_t;
  void unready(size_t stream, FoundationKey f);
  void ready_if_free(size_t stream, FoundationKey f);

  std::vector<CandidatePair> pairs_;
  std::vector<std::optional<FoundationKey>> foundations_;  // beside pairs_
  std::map<std::pair<std::string, std::string>, FoundationKey> foundation_keys_;
  std::unordered_map<FoundationKey, size_t> busy_;
  // The Frozen pairs of each pair of foundations, by stream, in list order.
  std::unordered_map<FoundationKey, std::map<size_t, std::set<size_t>>> frozen_;
  // The foundation pairs of each stream with a Frozen pair and no busy pair.
  std::unordered_map<size_t, std::set<FoundationKey>> ready_;
  std::map<std::pair<size_t, uint16_t>, std::multiset<uint64_t>> pending_priorities_;
  std::unordered_map<uint32_t, size_t> positions_;
  std::map<std::array<size_t, 3>, size_t> by_candidates_;  // (stream, local, remote)
  std::map<size_t, std::set<WaitingKey>> waiting_;
  std::unordered_map<size_t, size_t> pending_;  // by stream
  std::array<size_t, 5> counts_{};
};

class ValidTable {
 public:
  using const_iterator = std::vector<ValidPair>::const_iterator;
  const_iterator begin() const { return valid_.begin(); }
  const_iterator end() const { return valid_.end(); }
  size_t size() const { return valid_.size(); }
  bool empty() const { return valid_.empty(); }
  const ValidPair& operator[](size_t n) const { return valid_[n]; }

  // The new entry's index.
  size_t push_back(const ValidPair& valid);
  void set_failed(size_t n, bool failed);
  void set_nominated(size_t n);
  // Gives every entry the priority `priority_of` returns (none keeps its own).
  template <class PriorityOf>
  void reprioritise(PriorityOf priority_of) {
    for (size_t n = 0; n < valid_.size(); ++n) {
      std::optional<uint64_t> priority = priority_of(std::as_const(valid_[n]));
      if (!priority) continue;
      remove(n);
      valid_[n].priority = *priority;
      add(n);
    }
  }
  void clear();

  // The entry of those candidates in the component, if any.
  std::optional<size_t> find(size_t stream, uint16_t component, size_t local, size_t remote) const;
  // The usable entry of the component with the highest priority; among equal
  // priorities the later entry.
  std::optional<size_t> best(size_t stream, uint16_t component) const;

 private:
  void add(size_t n);
  void remove(size_t n);

  std::vector<ValidPair> valid_;
  // The first entry of each (stream, component, local, remote).
  std::map<std::array<size_t, 4>, size_t> by_candidates_;
  // The usable entries of each component as (priority, index).
  std::map<std::pair<size_t, uint16_t>, std::set<std::pair<uint64_t, size_t>>> usable_;
};

}  // namespace tovrek::nat
