#pragma once
// Fills an ICE agent's transaction-ID pool with distinct IDs, as its owner
// does around every call.
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat::bench {

inline void fill_transaction_ids(IceAgent& agent, uint64_t& counter) {
  while (agent.transaction_id_room() > 0) {
    TransactionId id{};
    store_be64(id.data(), 0x9E3779B97F4A7C15ull * ++counter);
    store_be32(id.data() + 8, static_cast<uint32_t>(counter));
    agent.push_transaction_id(id);
  }
}

}  // namespace tovrek::nat::bench
