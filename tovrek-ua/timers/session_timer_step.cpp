/*
 * Decides what each due session timer does: a refresh when this end is the refresher, a BYE and
 * the end of the call when the far end was to refresh and did not. The loop works only on the call
 * table, the timer index and an action interface, and tick_session_timers supplies the actions
 * that reach the real call usage. Actions may change both tables while the loop runs, so each id
 * is checked again on its turn. The next deadline is read from the same index, so an entry left in
 * the past would ask for a wake-up at once.
 */
#include "tovrek-ua/timers/session_timer_step.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {

void fire_session_timers(Table<CallHandle, CallRecord>& calls, TimerIndex<CallHandle>& index, Instant now,
                         SessionTimerActions& actions) {
  for (CallHandle id : index.due(now)) {
    auto call = calls.find(id);
    if (call == calls.end() || !call->second.refresh.session_timer) {
      // Gone or removed by an earlier action.
      index.disarm(id);
      continue;
    }
    // Re-armed later by an earlier action.
    if (std::optional<Instant> at = index.at(id); !at || now < *at) continue;
    if (call->second.refresh.session_timer->refresher == Refresher::ThisEnd) {
      // The loop leaves the index alone here, so the action itself must arm the timer again.
      // on_session_timer does so both when it sends and when it postpones.
      actions.refresh(id, now);
      continue;
    }
    // The far end should have refreshed and did not: the session expired.
    call->second.refresh.session_timer.reset();
    // Timer and index entry are cleared before any action runs, so the call cannot expire a second
    // time.
    index.disarm(id);
    // The dialog handle is copied out first, because the entry is not touched again once the
    // actions start. The BYE goes out before expired ends the call.
    std::optional<core::DialogHandle> dialog = call->second.signalling.dialog;
    if (dialog) actions.bye(*dialog, now);
    actions.expired(id, now);
  }
}

void SessionRefresh::tick_session_timers(UsageContext& ctx, Instant now) {
  // The call's own steps: a refresh, the BYE and the end of an expired
  // session.
  class CallSessionTimers : public SessionTimerActions {
   public:
    CallSessionTimers(SessionRefresh refresh, CallUsage& calls, UsageContext& ctx)
        : refresh_(refresh), calls_(calls), ctx_(ctx) {}
    void refresh(CallHandle call, Instant now) override { refresh_.on_session_timer(ctx_, call, false, now); }
    void bye(core::DialogHandle dialog, Instant now) override { calls_.session_timer_bye(ctx_, dialog, now); }
    void expired(CallHandle call, Instant now) override {
      calls_.end_call(ctx_, call, CallEndReason::Expired, now);
    }

   private:
    SessionRefresh refresh_;
    CallUsage& calls_;
    UsageContext& ctx_;
  };
  CallSessionTimers actions(*this, calls_, ctx);
  fire_session_timers(state_.calls, state_.session_timers, now, actions);
}

std::optional<Instant> CallUsage::next_deadline() const {
  std::optional<Instant> best = state_->session_timers.earliest();
  // Session timers and retries of session changes share one wake-up, and the earlier of the two
  // wins. The result is empty only when both indexes are.
  if (std::optional<Instant> retry = state_->change_retries.earliest(); retry && (!best || *retry < *best))
    best = retry;
  return best;
}

}  // namespace tovrek::ua
