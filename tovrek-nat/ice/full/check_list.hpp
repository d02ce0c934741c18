#pragma once
// The records of the ICE check list: candidate pairs and their states, the
// valid pairs that successful checks produce, the checks that arrive before a
// stream's check list exists, and the pair priority of RFC 8445 section 6.1.2.3.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/role.hpp"

namespace tovrek::nat {

enum class PairState : uint8_t { Frozen = 0, Waiting = 1, InProgress = 2, Succeeded = 3, Failed = 4 };

std::string to_string(PairState state);

// Frozen, Waiting or InProgress: the pair may still be checked.
bool pending_state(PairState state);

// One entry of the check list. Other records name a pair by `id`, never by its
// position, which changes with every sort.
struct CandidatePair {
  std::optional<size_t> valid{};  // the ValidPair this pair produced
  size_t stream = 0;
  size_t local = 0;   // never a server-reflexive candidate: those pair through their base
  size_t remote = 0;
  uint64_t priority = 0;
  uint32_t id = 0;
  uint16_t component = 1;
  bool nominating = false;           // to be checked with USE-CANDIDATE (controlling side)
  bool nominate_on_success = false;  // the peer nominated it before it succeeded (controlled side)
  PairState state = PairState::Frozen;
  bool operator==(const CandidatePair&) const = default;
};

// A pair that a successful check proved.
struct ValidPair {
  size_t stream = 0;
  size_t local = 0;          // the candidate of the mapped address the success reported
  size_t remote = 0;
  size_t sending_local = 0;  // the candidate the check left from
  uint64_t priority = 0;
  uint32_t pair = 0;  // id of the pair whose check produced it
  uint16_t component = 1;
  bool nominated = false;
  bool failed = false;  // a nomination on it failed
  bool operator==(const ValidPair&) const = default;
};

// An incoming check held until its stream's check list exists.
struct EarlyCheck {
  std::string remote_ufrag{};
  SocketAddress source{};
  size_t local = 0;  // the local candidate it arrived on
  uint32_t priority = 0;
  bool use_candidate = false;
  bool operator==(const EarlyCheck&) const = default;
};

// With G the controlling side's candidate priority and D the controlled
// side's, each capped at 2^31 - 1: 2^32 × min + 2 × max + (D < G ? 1 : 0).
uint64_t pair_priority(IceRole role, uint32_t local_priority, uint32_t remote_priority);

}  // namespace tovrek::nat
