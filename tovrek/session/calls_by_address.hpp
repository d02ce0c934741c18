#pragma once
// Call ids filed under a socket address, kept as records come, go or move,
// so the calls on one socket are found without a walk over every call. An
// address with no call left holds no entry.
#include <cstdint>
#include <map>
#include <set>

#include "tovrek-base/net.hpp"

namespace tovrek::session {

class CallsByAddress {
 public:
  void insert(const SocketAddress& address, uint32_t call) { calls_[address].insert(call); }
  void erase(const SocketAddress& address, uint32_t call) {
    auto at = calls_.find(address);
    if (at != calls_.end() && at->second.erase(call) && at->second.empty()) calls_.erase(at);
  }
  // The calls filed under `address`, in ascending order.
  const std::set<uint32_t>& at(const SocketAddress& address) const {
    static const std::set<uint32_t> kNone;
    auto it = calls_.find(address);
    return it == calls_.end() ? kNone : it->second;
  }
  void clear() { calls_.clear(); }

 private:
  std::map<SocketAddress, std::set<uint32_t>> calls_;
};

}  // namespace tovrek::session
