#pragma once
// The agent's hash tables: each hashes its keys under a key of its own drawn
// at creation, so their order is arbitrary and nothing may depend on it.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/siphash.hpp"

namespace tovrek::ua {

class KeyedHash {
 public:
  KeyedHash() = default;
  explicit KeyedHash(core::SipHashKey key) : key_(key) {}
  size_t operator()(uint32_t id) const {
    core::SipHasher13 h(key_);
    h.write_u32(id);
    return static_cast<size_t>(h.finish());
  }
  size_t operator()(const core::SlotHandle& slot) const {
    core::SipHasher13 h(key_);
    h.write_u32(slot.index);
    h.write_u32(slot.generation);
    return static_cast<size_t>(h.finish());
  }
  size_t operator()(const core::TransactionId& id) const {
    core::SipHasher13 h(key_);
    h.write_u32(static_cast<uint32_t>(id.kind));
    h.write_u32(id.index);
    h.write_u32(id.generation);
    return static_cast<size_t>(h.finish());
  }
  size_t operator()(std::string_view text) const {
    core::SipHasher13 h(key_);
    h.write_text(text);
    return static_cast<size_t>(h.finish());
  }

 private:
  core::SipHashKey key_;
};

template <class K, class V>
using Table = std::unordered_map<K, V, KeyedHash>;
template <class K>
using KeySet = std::unordered_set<K, KeyedHash>;

}  // namespace tovrek::ua
