// Announced calls as the pump reaches them, and the event
// queue's side of them: a won announcement's CallAnnounced goes just before
// its call's IncomingCall.
#include <algorithm>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

void Agent::sweep_announced_calls(Instant now) {
  if (!std::exchange(arrivals_unexamined_, false)) return;
  // Only the arrivals queued since the last match are looked at, so a host
  // that polls seldom does not have every queued event looked at again.
  const size_t from = std::exchange(arrivals_rescan_, false) ? 0 : events_.size() - events_unexamined_;
  events_unexamined_ = 0;
  UsageContext ctx = context();
  // Where each won announcement goes: before its call's IncomingCall.
  std::vector<std::pair<size_t, event::CallAnnounced>> won_at;
  for (size_t i = from; i < events_.size(); ++i) {
    const auto* incoming = events_.at(i).get<event::IncomingCall>();
    if (!incoming) continue;
    std::optional<Announcement> won = announcements_.note_arrival(ctx, *incoming, now);
    if (won) won_at.emplace_back(i, event::CallAnnounced{incoming->call, std::move(*won)});
  }
  if (won_at.empty()) return;
  std::vector<Event> queued;
  while (auto e = events_.pop()) queued.push_back(std::move(*e));
  size_t next = 0;
  for (size_t i = 0; i < queued.size(); ++i) {
    if (next < won_at.size() && won_at[next].first == i) events_.push(std::move(won_at[next++].second));
    events_.push(std::move(queued[i]));
  }
}

void UsageContext::announce_before_incoming(CallHandle call, const Announcement& announcement) {
  core::FifoRing<Event>& events = agent_.events_;
  std::vector<Event> queued;
  while (auto e = events.pop()) queued.push_back(std::move(*e));
  auto incoming = std::find_if(queued.begin(), queued.end(), [&](const Event& e) {
    const auto* in = e.get<event::IncomingCall>();
    return in && in->call == call;
  });
  // A host that already has the IncomingCall learns the call from announce's answer.
  if (incoming != queued.end()) {
    queued.insert(incoming, event::CallAnnounced{call, announcement});
    // The inserted event may fall among those not yet looked at.
    if (agent_.events_unexamined_ > 0) ++agent_.events_unexamined_;
  }
  for (Event& e : queued) events.push(std::move(e));
}

void UsageContext::arrival_notes_dropped() {
  if (!agent_.events_.empty()) agent_.arrivals_rescan_ = true;
}

}  // namespace tovrek::ua
