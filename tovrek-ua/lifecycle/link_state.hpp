#pragma once
// One side of a network change as the host describes it.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"

namespace tovrek::ua {

struct LinkState {
  std::optional<std::string> interface;  // compared byte for byte
  uint32_t link = 0;                     // 0 no link; 1..4 only compared
  std::optional<IpAddress> address;
  bool resolves = false;
};

// What a suspension left standing, counted when it began.
struct SuspendCounts {
  size_t unverified = 0;
  size_t subscriptions = 0;
  size_t calls = 0;
};

}  // namespace tovrek::ua
