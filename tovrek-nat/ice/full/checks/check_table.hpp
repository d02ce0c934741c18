#pragma once
// The agent's outstanding checks. They keep the order the agent's rules give
// them (appended; an ended check replaced by the last one; other removals keep
// the rest in order) beside an index of their deadlines, so that the timer
// step and its deadline look only at the checks that are due, one of their
// transaction IDs, so that a response finds its check without a walk, and a
// count of each stream's live connectivity checks for the stream-failure test.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::nat {

enum class CheckKind : uint8_t { Connectivity, Consent };

// One outstanding check of this agent.
struct CheckTransaction {
  Bytes request{};  // kept for retransmission; empty for consent checks
  SecretBytes key{};  // the peer's password, which authenticates the response
  Duration rto{};
  Instant deadline{};
  SocketAddress remote{};
  CheckKind kind = CheckKind::Connectivity;
  bool previous = false;  // a consent check of a previous path
  uint32_t pair_id = 0;
  size_t stream = 0;
  size_t local_candidate = 0;
  TransactionId transaction_id{};
  uint32_t priority = 0;
  uint32_t sends = 0;
  uint16_t component = 1;
  bool use_candidate = false;
  bool controlling = false;
  // Not retransmitted any more; only a success of it still counts.
  bool abandoned = false;
};

class CheckTable {
 public:
  // Names one stored check across removals of others.
  using Key = uint64_t;

  using const_iterator = std::vector<CheckTransaction>::const_iterator;
  const_iterator begin() const { return checks_.begin(); }
  const_iterator end() const { return checks_.end(); }
  size_t size() const { return checks_.size(); }
  bool empty() const { return checks_.empty(); }
  const CheckTransaction& operator[](size_t i) const { return checks_[i]; }
  const CheckTransaction& front() const { return checks_.front(); }

  void push(CheckTransaction check);
  // The first check of that transaction, if any.
  const CheckTransaction* find(const TransactionId& id) const;
  // Removes the first check of that transaction by moving the last one into its place.
  std::optional<CheckTransaction> take(const TransactionId& id);
  std::optional<CheckTransaction> take(Key key);

  // The checks whose deadline is not later than now, in list order.
  std::vector<Key> due(Instant now) const;
  std::optional<Instant> earliest_deadline() const;
  const CheckTransaction* get(Key key) const;
  // Connectivity checks of the stream not yet abandoned.
  size_t live_connectivity(size_t stream) const;
  // Changes one stored check; its deadline is indexed afresh.
  template <class Change>
  void update(Key key, Change change) {
    auto at = positions_.find(key);
    if (at == positions_.end()) return;
    changed(at->second, change);
  }

  // Changes every check the predicate picks; deadlines are indexed afresh.
  template <class Pick, class Change>
  void update_if(Pick pick, Change change) {
    for (size_t i = 0; i < checks_.size(); ++i)
      if (pick(std::as_const(checks_[i]))) changed(i, change);
  }
  // Changes the connectivity checks of the pair that the predicate picks, found
  // through their pair id; deadlines are indexed afresh.
  template <class Pick, class Change>
  void update_pair(uint32_t pair_id, Pick pick, Change change) {
    auto it = by_pair_.find(pair_id);
    if (it == by_pair_.end()) return;
    const std::vector<Key> keys = it->second;
    for (Key key : keys) {
      const size_t position = positions_.at(key);
      if (pick(std::as_const(checks_[position]))) changed(position, change);
    }
  }
  // Removes every check the predicate picks, keeping the others in order.
  template <class Pick>
  void erase_if(Pick pick) {
    size_t kept = 0;
    for (size_t i = 0; i < checks_.size(); ++i) {
      if (pick(std::as_const(checks_[i]))) {
        deadlines_.erase({checks_[i].deadline, keys_[i]});
        positions_.erase(keys_[i]);
        unindex_id(checks_[i].transaction_id, keys_[i]);
        count_live(checks_[i], false);
        unindex_pair(checks_[i], keys_[i]);
        continue;
      }
      if (kept != i) {
        checks_[kept] = std::move(checks_[i]);
        keys_[kept] = keys_[i];
        positions_[keys_[kept]] = kept;
      }
      ++kept;
    }
    checks_.resize(kept);
    keys_.resize(kept);
  }
  void clear();

 private:
  template <class Change>
  void changed(size_t position, Change& change) {
    CheckTransaction& c = checks_[position];
    const Instant before = c.deadline;
    const CheckKind kind = c.kind;
    const uint32_t pair_id = c.pair_id;
    count_live(c, false);
    change(c);
    count_live(c, true);
    if (c.kind != kind || c.pair_id != pair_id) throw std::logic_error("a check's kind or pair changed");
    if (c.deadline != before) reindex(position, before);
  }
  void count_live(const CheckTransaction& check, bool in);
  void unindex_pair(const CheckTransaction& check, Key key);
  void reindex(size_t position, Instant before);
  void unindex_id(const TransactionId& id, Key key);
  std::optional<CheckTransaction> take_at(size_t position);

  std::vector<CheckTransaction> checks_;
  std::vector<Key> keys_;  // beside checks_
  std::unordered_map<Key, size_t> positions_;
  std::set<std::pair<Instant, Key>> deadlines_;
  // Every stored check of a transaction ID (one, unless an ID was reused).
  std::map<TransactionId, std::vector<Key>> by_id_;
  std::unordered_map<size_t, size_t> live_;  // live connectivity checks by stream
  std::unordered_map<uint32_t, std::vector<Key>> by_pair_;  // connectivity checks by pair id
  Key next_key_ = 0;
};

}  // namespace tovrek::nat
