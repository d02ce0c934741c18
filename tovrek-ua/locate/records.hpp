#pragma once
// Server location through the host's name lookups: what the host is asked,
// why a location failed, and an account's located targets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/locate/locator.hpp"

namespace tovrek::ua {

enum class RecordType : uint8_t { Naptr, Srv, A, Aaaa };

// A name lookup the host is asked to answer.
struct Query {
  std::string name;
  RecordType record = RecordType::A;
  bool operator==(const Query&) const = default;
};

enum class LocateFailure : uint8_t { NotFound, Unanswered, Unsupported };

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
