// When the agent next needs a tick: the earliest of its ordered timer
// indexes, the few single deadlines and the endpoint's own.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

void earliest(std::optional<Instant>& best, std::optional<Instant> at) {
  if (at && (!best || *at < *best)) best = at;
}

}  // namespace

std::optional<Instant> Agent::next_deadline() const {
  std::optional<Instant> best;
  earliest(best, registrations_.next_deadline());
  earliest(best, calls_.next_deadline());
  earliest(best, subscriptions_.next_deadline());
  earliest(best, transfers_.next_deadline());
  earliest(best, announcements_.next_deadline());
  earliest(best, lifecycle_.next_deadline());
  earliest(best, keepalives_.next_deadline());
  earliest(best, locations_.next_deadline());
  earliest(best, verifications_.next_deadline());
  earliest(best, publications_.next_deadline());
  earliest(best, connection_flows_.next_deadline());
  earliest(best, flows_.stream_wait_deadline);
  earliest(best, websocket_.next_deadline());
  earliest(best, endpoint_.next_deadline());
  return best;
}

}  // namespace tovrek::ua
