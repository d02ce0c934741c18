// The pump's failover stage: a request that failed at the located server in
// use (503, time-out, lost transport; never a refusal) goes on to the
// account's next located server and its owner follows it there, so the
// usage never hears of the failure. The last server is never followed by
// the first.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// The transaction of a failure that may go to the next server.
std::optional<core::TransactionId> failover_candidate(const core::EndpointEvent& event) {
  if (const auto* f = event.get<ee::Failed>()) {
    const bool candidate = f->status ? f->status->code() == 503 : f->reason != core::RequestFailure::Refused;
    if (candidate) return core::TransactionId(f->invite);
  } else if (const auto* r = event.get<ee::Response>()) {
    if (r->status.code() == 503) return core::TransactionId(r->transaction);
  } else if (const auto* r = event.get<ee::RequestFailed>()) {
    if (r->reason != core::RequestFailure::Refused) return core::TransactionId(r->transaction);
  }
  return std::nullopt;
}

}  // namespace

Agent::Passed Agent::fail_over(core::EndpointEvent event, Instant now) {
  const std::optional<core::TransactionId> failed = failover_candidate(event);
  if (!failed) return event;
  const std::optional<core::FailoverSummary> record = endpoint_.failover_summary(*failed);
  if (!record) return event;
  // A probe is reported by the next stage, whatever answered; a REGISTER
  // moves itself to the next server.
  if (record->register_request || probes_.owns(*failed)) {
    endpoint_.forget_failover(*failed);
    return event;
  }

  UsageContext ctx = context();
  const auto owner = locations_.failover_target(ctx, record->destination, record->transport);
  if (!owner) {
    endpoint_.forget_failover(*failed);
    return event;
  }

  const auto [owner_account, next] = *owner;
  auto moved = endpoint_.failover_next(*failed, next, now);
  if (!moved) return event;
  locations_.failed_over(ctx, owner_account, next);

  if (calls_.owns_invite(*failed)) {
    calls_.invite_failed_over(ctx, *failed, *moved);
  } else if (messages_.owns(*failed)) {
    UsageContext ctx = context();
    messages_.request_moved(ctx, *failed, *moved, Moved::Failover);
  } else if (subscriptions_.owns(*failed)) {
    UsageContext ctx = context();
    subscriptions_.request_moved(ctx, *failed, *moved, Moved::Failover);
  } else if (publications_.owns(*failed)) {
    UsageContext ctx = context();
    publications_.request_moved(ctx, *failed, *moved, Moved::Failover);
  }
  return std::nullopt;
}

}  // namespace tovrek::ua
