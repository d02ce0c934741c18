#pragma once
// What the event conversion keeps per stack between polls, beside the
// handle tables: who each call is between, the farewell ring and the calls
// the host never heard of. Whether
// this end placed a call is the agent's to answer. Guarded by the stack mutex.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tovrek-ffi/events/farewell_ring.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ffi {

struct EventState {
  // Shared with every queued event that points into it, and between a call
  // and its forked siblings.
  std::unordered_map<uint32_t, std::shared_ptr<const ua::CallIdentity>> call_identities;
  FarewellRing farewells;
  // Incoming calls refused because their event was dropped: the host never
  // got their handles, so their ending is not told either.
  std::unordered_set<uint32_t> unheard_calls;
};

}  // namespace tovrek::ffi
