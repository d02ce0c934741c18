#pragma once
// What the event conversion keeps per stack between polls, beside the
// handle tables: who each call is between, which calls this end placed, and
// the farewell ring. Guarded by the stack mutex.
#include <algorithm>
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
  // Few at a time: scanned.
  std::vector<uint32_t> placed_calls;
  FarewellRing farewells;

  bool is_placed(uint32_t call) const {
    return std::find(placed_calls.begin(), placed_calls.end(), call) != placed_calls.end();
  }
  void add_placed(uint32_t call) {
    if (!is_placed(call)) placed_calls.push_back(call);
  }
  void remove_placed(uint32_t call) { std::erase(placed_calls, call); }
};

}  // namespace tovrek::ffi
