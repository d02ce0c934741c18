#pragma once
// Where a call stands, why it ended, and the hold state of its session.
#include <cstdint>
#include <string>

namespace tovrek::ua {

enum class CallState : uint8_t { Calling, Incoming, Ringing, EarlyMedia, Confirmed, Consulting, Terminating, Terminated };

// "calling", "incoming", "ringing", "early media", ... "terminated".
std::string to_string(CallState state);

enum class CallEndReason : uint8_t {
  LocalHangup, RemoteHangup, Refused, Cancelled, Unreachable, ForkLost, Abandoned, Expired,
};

// The local and remote hold state after an offer/answer exchange.
struct Hold {
  bool local = false;
  bool remote = false;
  bool operator==(const Hold&) const = default;
};

}  // namespace tovrek::ua
