// When the agent next needs a tick: the earliest of its ordered timer
// indexes, the few single deadlines and the endpoint's own.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {
namespace {

void earliest(std::optional<Instant>& best, std::optional<Instant> at) {
  if (at && (!best || *at < *best)) best = at;
}

}  // namespace

std::optional<Instant> Agent::next_deadline() const {
  std::optional<Instant> best;
  earliest(best, registrations_.next_deadline());
  earliest(best, calls_.state().session_timers.earliest());
  earliest(best, calls_.state().change_retries.earliest());
  earliest(best, subscriptions_.next_deadline());
  earliest(best, transfers_.next_deadline());
  earliest(best, announcements_.next_deadline());
  earliest(best, lifecycle_.next_deadline());
  earliest(best, keepalives_.next_deadline());
  earliest(best, locations_.next_deadline());
  earliest(best, verifications_.next_deadline());
  earliest(best, publications_.next_deadline());
  earliest(best, flows_.stream_wait_deadline);
  earliest(best, websocket_.next_deadline());
  earliest(best, endpoint_.next_deadline());
  return best;
}

}  // namespace tovrek::ua
