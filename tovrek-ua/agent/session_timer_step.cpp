#include "tovrek-ua/agent/session_timer_step.hpp"

#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

void fire_session_timers(Table<CallHandle, CallRecord>& calls, TimerIndex<CallHandle>& index, Instant now,
                         SessionTimerActions& actions) {
  for (CallHandle id : index.due(now)) {
    auto call = calls.find(id);
    if (call == calls.end() || !call->second.session_timer || now < call->second.session_timer->due_at) {
      // Gone, removed or re-armed later by an earlier action.
      if (call == calls.end() || !call->second.session_timer) index.disarm(id);
      else index.arm(id, call->second.session_timer->due_at);
      continue;
    }
    if (call->second.session_timer->refresher == Refresher::ThisEnd) {
      actions.refresh(id, now);
      continue;
    }
    // The far end should have refreshed and did not: the session expired.
    call->second.session_timer.reset();
    index.disarm(id);
    std::optional<core::DialogHandle> dialog = call->second.dialog;
    if (dialog) actions.bye(*dialog, now);
    actions.expired(id, now);
  }
}

}  // namespace tovrek::ua
