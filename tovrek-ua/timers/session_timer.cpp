#include "tovrek-ua/timers/session_timer.hpp"

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

// No call refreshes its session yet.
void SessionTimer::on_tick(Agent& /*agent*/, CallHandle /*call*/, Instant /*now*/) {}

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
