// The agent's timeout step: every timer due at `now`, in a fixed order, then the
// event pump. Each step collects the due ids first and looks each record
// up again before acting, since a handler may remove what a later id names.
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/session_timer_step.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {
namespace {

bool due(const std::optional<Instant>& at, Instant now) { return at && !(now < *at); }

// Whether `index` still holds a due entry for `key` whose record field
// agrees; a stale entry is dropped on the way.
template <class K>
bool still_due(TimerIndex<K>& index, const K& key, const std::optional<Instant>& field, Instant now) {
  if (due(field, now)) return true;
  index.arm(key, field);
  return false;
}

class AgentSessionTimers : public SessionTimerActions {
 public:
  explicit AgentSessionTimers(Agent& agent) : agent_(agent) {}
  void refresh(CallHandle call, Instant now) override { SessionTimer::on_tick(agent_, call, false, now); }
  void bye(core::DialogHandle dialog, Instant now) override { agent_.session_timer_bye(dialog, now); }
  void expired(CallHandle call, Instant now) override { agent_.end_call(call, CallEndReason::Expired, now); }

 private:
  Agent& agent_;
};

}  // namespace

void Agent::handle_timeout(Instant now) {
  if (recorder_) recorder_->wake(now);
  endpoint_.process_timers(now);
  {
    UsageContext ctx = context();
    registrations_.handle_timeout(ctx, now);
  }
  tick_session_timers(now);
  {
    UsageContext ctx = context();
    calls_.tick_change_retries(ctx, now);
  }
  {
    UsageContext ctx = context();
    subscriptions_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    transfers_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    lifecycle_.handle_timeout(ctx, now);
  }
  tick_announcements(now);
  {
    UsageContext ctx = context();
    keepalives_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    locations_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    verifications_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    publications_.handle_timeout(ctx, now);
  }
  if (due(flows_.stream_wait_deadline, now)) give_up_held_requests(now);
  {
    UsageContext ctx = context();
    websocket_.handle_timeout(ctx, now);
  }
  drive(now);
}

void Agent::tick_session_timers(Instant now) {
  AgentSessionTimers actions(*this);
  fire_session_timers(calls_.state().calls, calls_.state().session_timers, now, actions);
}

}  // namespace tovrek::ua
