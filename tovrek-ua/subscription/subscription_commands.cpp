/*
 * Turns the host's commands into calls on the subscription usage and answers its queries from the
 * same records. Subscribing and ending build a context, let the usage act and then run
 * after_command; the queries only look a record up. The dialog list and conference are handed out
 * as pointers into the record, so they must not be kept across a command or other change that may
 * clear or erase it.
 */
#include "tovrek-ua/subscription/subscription_commands.hpp"

#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

// What a notifier told is shown only while it is still telling it.
bool subscription_notified(const SubscriptionRecord& s) {
  return s.state == SubscriptionState::Pending || s.state == SubscriptionState::Active;
}

// Orders phases by how far a call has come; 0 stands for a phase that lights no lamp.
int subscription_lamp_rank(DialogPhase phase) {
  switch (phase) {
    case DialogPhase::Trying: return 1;
    case DialogPhase::Proceeding: return 2;
    case DialogPhase::Early: return 3;
    case DialogPhase::Confirmed: return 4;
    case DialogPhase::Terminated:
    case DialogPhase::Unknown: return 0;
  }
  return 0;
}

}  // namespace

Result<SubscriptionHandle, Error> SubscriptionCommands::subscribe(AccountId account, SubscribeRequest request,
                                                                  Instant now) {
  UsageContext ctx = context();
  // An unknown account returns from here, before anything is sent and without after_command.
  TOVREK_TRY_ASSIGN(id, usage().create_subscription(ctx, account, std::move(request)));
  usage().send_subscribe(ctx, id, now);
  after_command(now);
  return id;
}

Result<void, Error> SubscriptionCommands::end_subscription(SubscriptionHandle subscription, Instant now) {
  // Checked here because unsubscribe silently ignores an unknown id, and the host would take that
  // for success.
  if (!usage().state_->subscriptions.contains(subscription))
    return make_unexpected(Error(error::NoSuchSubscription{}));
  UsageContext ctx = context();
  usage().unsubscribe(ctx, subscription, now);
  after_command(now);
  return {};
}

uint8_t SubscriptionCommands::subscription_state(SubscriptionHandle subscription) const {
  const auto& records = usage().state_->subscriptions;
  auto found = records.find(subscription);
  return found == records.end() ? 255 : static_cast<uint8_t>(found->second.state);
}

const std::vector<WatchedDialog>* SubscriptionCommands::subscription_dialogs(SubscriptionHandle subscription) const {
  const auto& records = usage().state_->subscriptions;
  auto found = records.find(subscription);
  // Null means nothing can be told now, whereas a pointer to an empty list means the subscription
  // is live but holds no dialogs.
  if (found == records.end() || !subscription_notified(found->second)) return nullptr;
  return &found->second.dialogs;
}

const HeldConference* SubscriptionCommands::subscription_conference(SubscriptionHandle subscription) const {
  const auto& records = usage().state_->subscriptions;
  auto found = records.find(subscription);
  if (found == records.end() || !subscription_notified(found->second) || !found->second.conference.entity)
    return nullptr;
  return &found->second.conference;
}

std::optional<DialogPhase> SubscriptionCommands::subscription_lamp(std::span<const WatchedDialog> dialogs) {
  if (dialogs.empty()) return std::nullopt;
  const WatchedDialog* best = &dialogs.front();
  // Early, Terminated, Confirmed rank 3, 0 and 4, so the lamp shows Confirmed wherever it stands
  // in the list.
  for (const WatchedDialog& d : dialogs)
    if (subscription_lamp_rank(d.phase) >= subscription_lamp_rank(best->phase)) best = &d;
  // A best rank of 0 means the list holds only Terminated or Unknown dialogs, which gives the same
  // empty answer as no dialogs.
  if (subscription_lamp_rank(best->phase) == 0) return std::nullopt;
  return best->phase;
}

}  // namespace tovrek::ua
