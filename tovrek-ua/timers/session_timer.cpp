#include "tovrek-ua/timers/session_timer.hpp"

#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

namespace {
// RFC 4028 section 10: the far end's refresh may be this late.
constexpr Duration kExpiryMargin = Duration::from_secs(32);
}  // namespace

// A refresh waits while the call cannot carry one: no dialog yet, an
// offer/answer exchange under way, or not yet confirmed. The refresh
// request itself is not sent yet either, so the timer is only moved on.
void SessionTimer::on_tick(Agent& agent, CallHandle call, Instant now) {
  auto found = agent.tables().calls.find(call);
  if (found == agent.tables().calls.end() || !found->second.session_timer) return;
  SessionTimer timer = *found->second.session_timer;
  timer.due_at = now + quarter(timer.interval);
  agent.set_session_timer(call, timer);
}

void SessionTimer::refresh_in(SessionTimer& timer, Instant now) {
  if (timer.refresher == Refresher::ThisEnd) {
    timer.due_at = now + Duration::from_millis(timer.interval.secs() * 500) +
                   Duration::from_nanos(timer.interval.subsec_nanos() / 2);
    return;
  }
  const Duration third = Duration::from_nanos(timer.interval.as_nanos() / 3);
  const Duration margin = std::min(kExpiryMargin, third);
  timer.due_at = now + timer.interval.saturating_sub(margin);
}

Duration SessionTimer::quarter(Duration interval) {
  uint64_t secs = interval.secs();
  return Duration::from_secs(secs / 4) + Duration::from_millis((secs % 4) * 250);
}

std::string SessionTimer::session_expires_value(uint64_t seconds, std::optional<Refresher> refresher, bool placed) {
  std::string out = std::to_string(seconds);
  if (refresher) out += ((*refresher == Refresher::ThisEnd) == placed) ? ";refresher=uac" : ";refresher=uas";
  return out;
}

std::vector<std::pair<core::HeaderName, std::string>> SessionTimer::request_headers(const CallRecord& call,
                                                                                   std::optional<Duration> interval) {
  std::vector<std::pair<core::HeaderName, std::string>> fields;
  fields.emplace_back(core::KnownName::Supported, "timer, replaces");
  const std::optional<SessionTimer>& timer = call.session_timer;
  if (interval) {
    std::optional<Refresher> refresher;
    if (call.dialog && timer) refresher = timer->refresher;
    fields.emplace_back(core::KnownName::SessionExpires,
                        session_expires_value(interval->secs(), refresher, call.placed));
  }
  if (timer && timer->min_se && *timer->min_se > kMinSessionInterval)
    fields.emplace_back(core::KnownName::MinSe, std::to_string(timer->min_se->secs()));
  return fields;
}

}  // namespace tovrek::ua
