#pragma once
// The host's commands on subscriptions to any event package, and what
// their notifiers told them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {

class SubscriptionCommands : public CommandView<SubscriptionUsage> {
 public:
  using CommandView::CommandView;

  // Creates and sends at once; a SUBSCRIBE that cannot leave ends the
  // subscription with SubscriptionEnded, not with an error.
  Result<SubscriptionHandle, Error> subscribe(AccountId account, SubscribeRequest request, Instant now);
  // The host's end: at once without a dialog, else by a SUBSCRIBE with
  // expiry zero and the terminated NOTIFY it brings.
  Result<void, Error> end_subscription(SubscriptionHandle subscription, Instant now);
  // The state byte, 255 for an unknown subscription.
  uint8_t subscription_state(SubscriptionHandle subscription) const;
  // Only while pending or active.
  const std::vector<WatchedDialog>* subscription_dialogs(SubscriptionHandle subscription) const;
  // Only while pending or active and once a document named the conference.
  const HeldConference* subscription_conference(SubscriptionHandle subscription) const;
  // The busy lamp of a dialog list: its most advanced live phase.
  static std::optional<DialogPhase> subscription_lamp(std::span<const WatchedDialog> dialogs);
};

}  // namespace tovrek::ua
