#pragma once
// A session change a call still owes the far end, as the call usage keeps
// it until the change is answered.
#include <cstdint>

namespace tovrek::ua {

// A session change this end still owes: a media change (kind 0), hold or
// resume (kind 1), or a session refresh (kind 2); `retry` once it went out
// again after a 491, `superseded` once a far-end offer was answered
// meanwhile.
struct PendingSessionChange {
  bool hold = false;
  bool retry = false;
  uint8_t kind = 0;
  bool superseded = false;
};

}  // namespace tovrek::ua
