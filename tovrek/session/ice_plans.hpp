#pragma once
// The ICE prepared for calls that have no media session yet, by call id,
// with the lite responders on each socket, kept as plans come and go, so a
// STUN datagram finds the plans of its socket without a walk over every
// call's. A full plan's socket is its call's media address (MediaCalls).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "tovrek-base/net.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/calls_by_address.hpp"

namespace tovrek::session {

class IcePlans {
 public:
  using Map = std::map<uint32_t, IcePlan>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return plans_.begin(); }
  iterator end() { return plans_.end(); }
  const_iterator begin() const { return plans_.begin(); }
  const_iterator end() const { return plans_.end(); }
  iterator find(uint32_t call) { return plans_.find(call); }
  const_iterator find(uint32_t call) const { return plans_.find(call); }
  bool contains(uint32_t call) const { return plans_.contains(call); }
  IcePlan& at(uint32_t call) { return plans_.at(call); }
  const IcePlan& at(uint32_t call) const { return plans_.at(call); }
  bool empty() const { return plans_.empty(); }
  size_t size() const { return plans_.size(); }

  std::pair<iterator, bool> insert_or_assign(uint32_t call, IcePlan plan);
  std::pair<iterator, bool> emplace(uint32_t call, IcePlan plan);
  iterator erase(iterator it);
  size_t erase(uint32_t call);
  void clear();

  // The calls whose lite responder listens on that socket, in ascending order.
  const std::set<uint32_t>& lite_at(const SocketAddress& local) const { return lite_.at(local); }

 private:
  void index_in(uint32_t call, const IcePlan& plan);
  void index_out(uint32_t call, const IcePlan& plan);

  Map plans_;
  CallsByAddress lite_;
};

}  // namespace tovrek::session
