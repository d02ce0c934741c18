// The subscription usage's stage of the event pump: NOTIFYs found their
// subscription, answers and failures of SUBSCRIBE, challenges, and the
// loss of an account's connection.
#include <algorithm>

#include "tovrek-ua/agent/client_transaction.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/response_fields.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

bool is_notify_request(const core::RawMessage& request) {
  auto m = request.request_method();
  return m && *m == core::Method::Tag::Notify;
}

// Subscriptions in handle order, so that "the first" is the oldest.
std::vector<SubscriptionHandle> subscriptions_in_order(const Table<SubscriptionHandle, SubscriptionRecord>& table) {
  std::vector<SubscriptionHandle> ids;
  ids.reserve(table.size());
  for (const auto& [id, s] : table) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A refresh or removal's answers that end the dialog usage (RFC 6665
// section 4.1.2.2).
bool ends_dialog_usage(uint16_t code) {
  switch (code) {
    case 404: case 405: case 410: case 416: case 480: case 481: case 482: case 483: case 484: case 485: case 604:
      return true;
    default:
      return false;
  }
}

}  // namespace

Passed SubscriptionUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::IncomingInDialog>(); e && is_notify_request(e->request)) {
    std::optional<SubscriptionHandle> owner;
    for (SubscriptionHandle id : subscriptions_in_order(state_->subscriptions))
      if (state_->subscriptions.at(id).dialog == e->dialog) {
        owner = id;
        break;
      }
    on_notify(ctx, owner, e->transaction, e->request, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingOutOfDialog>(); e && is_notify_request(e->request)) {
    route_unbound_notify(ctx, e->transaction, e->request, now);
    return std::nullopt;
  }
  if (const auto* flow = event.get<ee::FlowFailed>()) {
    std::vector<SubscriptionHandle> lost;
    for (SubscriptionHandle id : subscriptions_in_order(state_->subscriptions)) {
      const SubscriptionRecord& s = state_->subscriptions.at(id);
      if (s.state != SubscriptionState::Pending && s.state != SubscriptionState::Active) continue;
      if (s.request.destination) continue;
      const AccountConfig* account = ctx.account(s.account);
      if (account && account->transport == flow->transport) lost.push_back(id);
    }
    for (SubscriptionHandle id : lost)
      on_subscribe_response(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
    return event;
  }

  std::optional<core::TransactionId> transaction = client_transaction_of(event);
  if (!transaction) return event;
  auto owner = state_->transactions.find(*transaction);
  if (owner == state_->transactions.end()) return event;
  const SubscriptionHandle id = owner->second;
  auto found = state_->subscriptions.find(id);

  if (event.get<ee::TransactionTerminated>()) {
    state_->transactions.erase(owner);
  } else if (found == state_->subscriptions.end()) {
    // A subscription that went while its request was out: nothing to do.
  } else if (event.get<ee::Challenged>() || event.get<ee::TokenChallenged>()) {
    // Without credentials the kept challenge closes it after the pump.
    ChallengeResend resent = ctx.resend_challenged(found->second.account, *transaction, now);
    if (resent.transaction)
      move_request(id, *transaction, *resent.transaction, Moved::Challenge);
    else if (resent.held) {
      found->second.held_retry = *transaction;
      state_->challenged.insert(id);
    }
  } else if (auto* response = event.get<ee::Response>()) {
    on_subscribe_status(ctx, id, response->status, std::move(response->response), now);
  } else if (event.get<ee::RequestFailed>()) {
    if (found->second.dialog)
      on_subscription_refresh_due(ctx, id, std::nullopt, now);
    else
      on_subscribe_response(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt, std::nullopt, now);
  }
  return std::nullopt;
}

void SubscriptionUsage::on_subscribe_status(UsageContext& ctx, SubscriptionHandle id, core::StatusCode status,
                                            core::RawMessage response, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  SubscriptionRecord& s = found->second;
  const uint16_t code = status.code();
  if (code < 200) return;
  if (code < 300) {
    s.failed_refreshes = 0;
    auto expires = response.expires();
    s.granted = expires && expires->fits ? Duration::from_secs(expires->value) : s.request.expires;
    set_expiry(id, s.granted.is_zero() ? std::nullopt : std::optional(now + s.granted));
    return;
  }
  if (code == 401 || code == 407) {
    s.pending_failure = PendingFailure{status, std::move(response)};
    state_->challenged.insert(id);
    return;
  }
  const std::optional<uint32_t> retry_after = header_delta_seconds(response, core::KnownName::RetryAfter);
  auto close = [&](SubscriptionEndReason reason) {
    on_subscription_terminated(ctx, id, reason, status, std::move(response));
  };
  if (code == 489) return close(SubscriptionEndReason::BadEvent);
  if (!s.dialog) {
    if (code < 400) return close(SubscriptionEndReason::Redirected);
    if (code >= 500 && code < 600)
      return on_subscribe_response(ctx, id, SubscriptionEndReason::Unreachable, status, std::move(response), retry_after,
                                   now);
    return close(SubscriptionEndReason::Refused);
  }
  if (ends_dialog_usage(code)) return close(SubscriptionEndReason::Refused);
  if (code == 501)
    return on_subscribe_response(ctx, id, SubscriptionEndReason::Unreachable, status, std::move(response), retry_after, now);
  on_subscription_refresh_due(ctx, id, retry_after, now);
}

}  // namespace tovrek::ua
