#pragma once
// The tick's step for calls' session timers, apart from the agent so that
// its order of checks can be exercised with stand-in actions.
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"

namespace tovrek::ua {

struct CallRecord;

class SessionTimerActions {
 public:
  virtual ~SessionTimerActions() = default;
  // This end refreshes: send the refresh and arm the timer again.
  virtual void refresh(CallHandle call, Instant now) = 0;
  virtual void bye(core::DialogHandle dialog, Instant now) = 0;
  virtual void expired(CallHandle call, Instant now) = 0;
};

// Fires every due session timer. Each call is looked up again before it is
// acted on: one whose timer an earlier action removed or moved later is
// left alone, so no call is hung up on a timer it no longer has. The index
// says when each timer is due.
void fire_session_timers(Table<CallHandle, CallRecord>& calls, TimerIndex<CallHandle>& index, Instant now,
                         SessionTimerActions& actions);

}  // namespace tovrek::ua
