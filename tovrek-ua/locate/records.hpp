#pragma once
// Server location: an account's located targets and the lookup under way.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/locate/locator.hpp"

namespace tovrek::ua {

// A REGISTER waiting for the server's location.
enum class PendingRegister : uint8_t { None, Register, Remove };

// An account's location state: the targets in the order they are tried, the
// one in use and the lookup under way. When to locate again is kept by the
// usage's timer index alone.
struct LocateRecord {
  std::vector<SocketAddress> targets;
  size_t index = 0;
  std::optional<core::Locator> locator;  // while the host's answers are awaited
  uint32_t failures = 0;                 // in a row, saturating
  PendingRegister pending_register = PendingRegister::None;
};

}  // namespace tovrek::ua
