#pragma once
// What a call's media tells the host about the paths ICE tried. The
// session's deadline and timer step are MediaSession::next_deadline and
// MediaSession::poll_step.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/ice/full/report.hpp"

namespace tovrek::session {

struct MediaSession;

// One row of the path report: a checked candidate pair, or a TURN relay
// (then the relayed and the server address; a relay not allocated has no
// relayed address).
struct PathRow {
  static constexpr uint8_t kNoCandidate = 255;
  enum Kind : uint8_t { Pair = 0, Relay = 1 };

  std::optional<SocketAddress> local;
  SocketAddress remote;
  uint64_t priority = 0;
  uint16_t outcome = 0;  // the ABI's path outcome numbering, from 0
  // The far end's STUN error of a refused check; the TURN server's error
  // code of a refused or lost relay (0 when it gave none).
  uint16_t error_code = 0;
  std::optional<SocketAddress> error_detail;
  uint8_t kind = Pair;
  uint8_t local_kind = 0;
  uint8_t remote_kind = kNoCandidate;
  bool operator==(const PathRow&) const = default;
};

// A checked pair's outcome as a row gives it: the agent's pending and
// selected trade places, the rest stay.
uint16_t path_pair_outcome(const nat::PathOutcome& outcome);
// A relay's status as a row's outcome.
uint16_t path_relay_outcome(nat::RelayStatus status);

// No rows without ICE; the lite responder's chosen pair; a full agent's
// checked pairs, then its relays.
std::vector<PathRow> path_candidates_body(const MediaSession& session);

}  // namespace tovrek::session
