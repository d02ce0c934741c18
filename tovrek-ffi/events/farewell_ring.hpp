#pragma once
// The RTCP goodbyes of ended calls, waiting for tovrek_stack_poll_farewell.
// At most 256 wait; a full ring drops its oldest to take a new one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

struct StackFarewell {
  Bytes packet;
  SocketAddress destination;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  uint32_t protocol = TOVREK_TRANSPORT_UDP;
};

class FarewellRing {
 public:
  static constexpr size_t kCapacity = 256;

  void push(StackFarewell farewell);
  std::optional<StackFarewell> pop();
  // The oldest, left in the ring.
  const StackFarewell* front() const { return ring_.empty() ? nullptr : &ring_.front(); }
  size_t waiting() const { return ring_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  std::deque<StackFarewell> ring_;
  uint64_t dropped_ = 0;
};

}  // namespace tovrek::ffi
