#pragma once
// A session change a call still owes the far end, as the call usage keeps
// it until the change is answered.
#include <cstdint>

namespace tovrek::ua {

// What a re-offer of this end is for.
enum class ChangePurpose : uint8_t {
  Media,    // a new description from the media side
  Hold,     // the call's own description again: hold, resume, a recording's new metadata
  Refresh,  // the session timer's refresh
};

// A session change this end still owes; `retry` once it went out again
// after a 491, `superseded` once a far-end offer was answered meanwhile.
struct PendingSessionChange {
  bool hold = false;
  bool retry = false;
  ChangePurpose purpose = ChangePurpose::Media;
  bool superseded = false;
};

}  // namespace tovrek::ua
