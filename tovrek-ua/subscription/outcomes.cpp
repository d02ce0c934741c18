// How a subscription ends, retries from scratch or puts its refresh off,
// with the back-off shared by the last two.
#include <algorithm>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/timing.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

// Counts one more failure and gives the wait it earns.
Duration count_subscription_failure(SubscriptionRecord& s, std::string_view token) {
  // Saturates rather than wraps: a count that went round to 0 would start the back-off over and
  // let the at-once retry apply again.
  if (s.failed_refreshes != UINT32_MAX) ++s.failed_refreshes;
  // The count passed on already includes this failure, so the first one asks for the delay of 1,
  // not of 0.
  return backoff_delay(s.failed_refreshes, hex_prefix_value(token));
}

// The notifier's figure can lengthen the wait but not shorten it: a wait of 30 s with a
// retry_after of 120 gives 120 s, with 10 it stays 30 s.
Duration wait_at_least_retry_after(Duration wait, std::optional<uint32_t> retry_after) {
  return retry_after ? std::max(wait, Duration::from_secs(*retry_after)) : wait;
}

}  // namespace

// Removes the record for good. An unknown id returns without an event, so ending the same
// subscription twice reports it once. Callers must not touch their record reference afterwards.
void SubscriptionUsage::on_subscription_terminated(UsageContext& ctx, SubscriptionHandle id,
                                                   SubscriptionEndReason reason, std::optional<core::StatusCode> status,
                                                   std::optional<core::RawMessage> response) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  // Copied out because the erase below destroys the record that holds it.
  const std::optional<core::DialogHandle> dialog = found->second.dialog;
  state_->subscriptions.erase(found);
  forget_subscribe_transactions(id);
  set_expiry(id, std::nullopt);
  set_send(id, std::nullopt, 0);
  if (dialog) release_dialog(ctx, id, *dialog);
  ctx.push_event(event::SubscriptionEnded{id, reason, status, std::nullopt, std::move(response)});
}

void SubscriptionUsage::on_subscribe_response(UsageContext& ctx, SubscriptionHandle id, SubscriptionEndReason reason,
                                              std::optional<core::StatusCode> status,
                                              std::optional<core::RawMessage> response,
                                              std::optional<uint32_t> retry_after, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  SubscriptionRecord& s = found->second;
  // Subscribing again would undo the host's end.
  if (s.ending) return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unsubscribed, status, std::move(response));

  // Counted even when the retry goes out at once, so a second failure in a row finds the count at
  // 2 and has to wait.
  Duration wait = count_subscription_failure(s, ctx.endpoint().random_token());
  // A first Timeout makes the count 1 and the wait zero; a second straight after makes it 2, and
  // the back-off stands.
  const bool at_once = s.failed_refreshes == 1 &&
                       (reason == SubscriptionEndReason::Deactivated || reason == SubscriptionEndReason::Timeout);
  if (at_once) wait = Duration::zero();
  // Applied after the zeroing, so a retry_after of 5 holds even an at-once retry back for 5 s.
  wait = wait_at_least_retry_after(wait, retry_after);

  if (std::optional<core::DialogHandle> dialog = s.dialog) {
    s.dialog.reset();
    release_dialog(ctx, id, *dialog);
  }
  s.ending = false;
  s.state = SubscriptionState::Retrying;
  s.pending_failure.reset();
  s.remote_tag.reset();
  set_expiry(id, std::nullopt);
  // Even a zero wait goes through the send timer, not a direct send from here.
  set_send(id, now + wait, static_cast<uint8_t>(NextAction::Retry));
  s.second_deadline.reset();
  // The retry is a new request outside any dialog, so the numbering, Call-ID and local tag start
  // afresh. The request, the account and failed_refreshes stay, which lets the back-off grow from
  // one retry to the next.
  s.cseq = 0;
  s.call_id = std::make_shared<const std::string>(ctx.endpoint().random_token());
  s.local_tag = ctx.endpoint().random_token();
  s.clear_watched_state();
  // The wait marks this end as one that will be retried; the final end above leaves that field
  // empty.
  ctx.push_event(event::SubscriptionEnded{id, reason, status, wait, std::move(response)});
}

void SubscriptionUsage::on_subscription_refresh_due(UsageContext& ctx, SubscriptionHandle id,
                                                    std::optional<uint32_t> retry_after, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  SubscriptionRecord& s = found->second;
  // A later refresh would ask for the full lifetime again, not the end.
  if (s.ending) return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
  const Duration wait = wait_at_least_retry_after(count_subscription_failure(s, ctx.endpoint().random_token()), retry_after);
  // Only the send timer moves. The dialog, the state and the expiry timer stay as they are, so the
  // subscription can still expire during the wait.
  set_send(id, now + wait, static_cast<uint8_t>(NextAction::Refresh));
}

}  // namespace tovrek::ua
