#pragma once
// The path report: what became of every pair the agent checked and of every
// TURN relay it held. A pair's fate is stored in a row of its own as it happens,
// since losing pairs leave the check list once their component is selected.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-nat/turn/errors.hpp"

namespace tovrek::nat {

struct PathOutcome {
  enum class Kind : uint8_t {
    Pending = 0,
    Succeeded = 1,
    Selected = 2,
    Outranked = 3,
    Superseded = 4,
    Unanswered = 5,
    Refused = 6,  // code
    Unusable = 7,
    NoMappedAddress = 8,
    RelayError = 9,  // relay_error
    Unchecked = 10,
  };
  Kind kind = Kind::Pending;
  uint16_t code = 0;             // Refused: the STUN error code
  TurnClientError relay_error{};   // RelayError

  static PathOutcome of(Kind kind) { return {.kind = kind}; }
  static PathOutcome refused(uint16_t code) { return {.kind = Kind::Refused, .code = code}; }
  static PathOutcome relay(TurnClientError error) { return {.kind = Kind::RelayError, .relay_error = error}; }
  bool operator==(const PathOutcome&) const = default;
};

std::string to_string(const PathOutcome& outcome);

// One row per pair the check list ever held.
struct PathReportRow {
  static constexpr size_t kMaxRows = 200;

  // Only the outcomes that cannot be worked out later are stored.
  std::optional<PathOutcome> outcome{};
  size_t stream = 0;
  size_t local = 0;
  size_t remote = 0;
  uint64_t priority = 0;  // when the row was made
  uint32_t pair = 0;
  uint16_t component = 1;
  bool operator==(const PathReportRow&) const = default;
};

struct PairReport {
  SocketAddress local{};
  SocketAddress remote{};
  PathOutcome outcome;
  uint64_t priority = 0;
  uint16_t component = 1;
  CandidateType local_type = CandidateType::Host;
  CandidateType remote_type = CandidateType::Host;
  bool operator==(const PairReport&) const = default;
};

enum class RelayStatus : uint8_t {
  RelayPending = 0,
  RelayAllocated = 1,
  RelayInUse = 2,
  RelayReleased = 3,
  RelayRefused = 4,
  RelayLost = 5,
};

std::string to_string(RelayStatus status);

struct RelayReport {
  RelayStatus status = RelayStatus::RelayPending;
  std::optional<TurnClientError> error{};  // RelayRefused, RelayLost
  SocketAddress server{};
  std::optional<SocketAddress> relayed{};
  bool operator==(const RelayReport&) const = default;
};

}  // namespace tovrek::nat
