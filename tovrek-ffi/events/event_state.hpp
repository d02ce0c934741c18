#pragma once
// What the event conversion keeps per stack between polls, beside the
// handle tables: who each call is between and the farewell ring. Whether
// this end placed a call is the agent's to answer. Guarded by the stack mutex.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tovrek-ffi/events/farewell_ring.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ffi {

struct EventState {
  // Shared with every queued event that points into it, and between a call
  // and its forked siblings.
  std::unordered_map<uint32_t, std::shared_ptr<const ua::CallIdentity>> call_identities;
  FarewellRing farewells;
};

}  // namespace tovrek::ffi
