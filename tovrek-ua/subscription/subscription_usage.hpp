#pragma once
// The subscription usage: SUBSCRIBE dialogs this end asked for, the NOTIFYs
// they bring and what those tell (dialog lists, message summaries, presence,
// conference pictures). Its state is its own: the agent reaches it through
// these calls, the host's commands and readers through its view.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/header/event.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/conference/held.hpp"
#include "tovrek-ua/subscription/call_subscriptions.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/subscription_types.hpp"
#include "tovrek-ua/subscription/subscription_recovery.hpp"

namespace tovrek::ua {

struct SubscriptionRecord;

class SubscriptionUsage final : public SubscriptionRecovery, public CallSubscriptions {
 public:
  struct State;

  SubscriptionUsage();
  ~SubscriptionUsage();
  SubscriptionUsage(SubscriptionUsage&&) noexcept;
  SubscriptionUsage& operator=(SubscriptionUsage&&) noexcept;

  // Rebuilds the tables under the keys the agent drew at their places.
  void rekey(const KeyedHash& subscriptions, const KeyedHash& transactions);

  // A record for the account's request; nothing is sent.
  Result<SubscriptionHandle, Error> create_subscription(UsageContext& ctx, AccountId account,
                                                        SubscribeRequest request);
  // The conference package of `focus`, created and sent at once.
  Result<SubscriptionHandle, Error> subscribe_conference_of(UsageContext& ctx, AccountId account, core::Uri focus,
                                                            Instant now);
  // A SUBSCRIBE inside the subscription's dialog with `expiry_secs`.
  Result<void, Error> subscription_request(UsageContext& ctx, SubscriptionHandle subscription,
                                           core::DialogHandle dialog, uint32_t expiry_secs, Instant now);
  // Ends the subscription from this side: at once without a dialog, else
  // by a SUBSCRIBE with expiry zero and the terminated NOTIFY it brings
  // (at once too when that cannot leave). A missing one is left alone.
  void unsubscribe(UsageContext& ctx, SubscriptionHandle subscription, Instant now);
  // A refresh in the dialog, or a SUBSCRIBE outside one when there is none.
  void resubscribe(UsageContext& ctx, SubscriptionHandle subscription, Instant now);
  // A refresh unless a SUBSCRIBE already waits for its NOTIFY.
  void resubscribe_for_full_state(UsageContext& ctx, SubscriptionHandle subscription, Instant now);
  // The SUBSCRIBE outside a dialog: the first, each retry, a refresh without dialog.
  void send_subscribe(UsageContext& ctx, SubscriptionHandle subscription, Instant now);
  // A NOTIFY for `subscription` (none: 481).
  void on_notify(UsageContext& ctx, std::optional<SubscriptionHandle> subscription,
                 core::NonInviteServerHandle transaction, const core::RawMessage& notify, Instant now);
  // A sibling for a further notifier of the same SUBSCRIBE; none when the
  // parent is gone.
  std::optional<SubscriptionHandle> fork_subscription(UsageContext& ctx, SubscriptionHandle parent);
  // Removes the subscription for good and reports its end.
  void on_subscription_terminated(UsageContext& ctx, SubscriptionHandle subscription, SubscriptionEndReason reason,
                                  std::optional<core::StatusCode> status, std::optional<core::RawMessage> response);
  // Starts the subscription over after a back-off: new Call-ID and tag,
  // nothing of the old dialog kept. One the host is ending closes instead.
  void on_subscribe_response(UsageContext& ctx, SubscriptionHandle subscription, SubscriptionEndReason reason,
                             std::optional<core::StatusCode> status, std::optional<core::RawMessage> response,
                             std::optional<uint32_t> retry_after, Instant now);
  // Keeps the dialog and moves the refresh later by the back-off, silently.
  void on_subscription_refresh_due(UsageContext& ctx, SubscriptionHandle subscription,
                                   std::optional<uint32_t> retry_after, Instant now);

  // The pump's subscription stage: NOTIFYs, answers and failures of
  // SUBSCRIBE, challenges, and the loss of an account's connection.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // Expiries first, then the due sends.
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  // Challenge answers that waited for a stream transport, sent again.
  void retry_deferred_requests(UsageContext& ctx, Instant now);
  // Subscriptions whose 401 or 407 stayed unanswered through the pump end
  // refused.
  void sweep(UsageContext& ctx, Instant now);

  bool owns(core::TransactionId transaction) const;
  // The subscription's SUBSCRIBE went out again on `new_key`. With
  // credentials the pending failure and held resend go and the CSeq moves
  // on; failed over, only the transaction moves.
  void request_moved(UsageContext& ctx, core::TransactionId old_key, core::TransactionId new_key, Moved how);
  bool has_held_retries() const;
  // Subscriptions whose challenge answer waits for a stream transport end
  // refused with 513.
  void give_up_held(UsageContext& ctx, const std::string& failure, Instant now);
  // A SUBSCRIBE outside a dialog waits for its answer.
  bool has_requests_in_flight() const;

  // Distrusts the subscriptions of the accounts `counts` picks: each goes
  // back to retrying with no timer armed. Gives how many.
  size_t distrust(const std::function<bool(AccountId)>& counts);
  // Starts every retrying subscription with no timer armed over on a new
  // dialog; true when one is still there after its SUBSCRIBE.
  bool restart_retrying(UsageContext& ctx, Instant now);

  // Arming and disarming the subscription's timers; a missing record
  // disarms.
  void set_expiry(SubscriptionHandle subscription, std::optional<Instant> at);
  void set_send(SubscriptionHandle subscription, std::optional<Instant> at, uint8_t kind);
  std::optional<Instant> expiry_at(SubscriptionHandle subscription) const;
  std::optional<Instant> send_at(SubscriptionHandle subscription) const;

  // A subscription's dialog is noted when the subscription takes it and
  // released when it lets it go: the endpoint dialog ends unless another
  // subscription than `owner` holds it (a fork sibling may share it).
  void hold_dialog(SubscriptionHandle subscription, core::DialogHandle dialog);
  void release_dialog(UsageContext& ctx, SubscriptionHandle owner, core::DialogHandle dialog);

  bool contains(SubscriptionHandle subscription) const;
  size_t size() const;
  // For tests and the benches: the records and the SUBSCRIBE transactions.
  const Table<SubscriptionHandle, SubscriptionRecord>& table() const;
  Table<SubscriptionHandle, SubscriptionRecord>& table();
  const Table<core::TransactionId, SubscriptionHandle>& transactions() const;

 private:
  // The host's commands and readers reach the records through their view.
  friend class SubscriptionCommands;
  // The package read as an Event value matches `package` (with its id).
  bool subscription_has_package(SubscriptionHandle subscription, std::string_view package) const;
  void on_subscribe_status(UsageContext& ctx, SubscriptionHandle subscription, core::StatusCode status,
                           core::RawMessage response, Instant now);
  void route_unbound_notify(UsageContext& ctx, core::NonInviteServerHandle transaction,
                            const core::RawMessage& notify, Instant now);
  void on_notify_state(UsageContext& ctx, SubscriptionHandle subscription, const core::SubscriptionStateHeader& state,
                       const core::RawMessage& notify, Instant now);
  void on_notify_body(UsageContext& ctx, SubscriptionHandle subscription, const core::RawMessage& notify,
                      Instant now);
  // The index keeps only the newest SUBSCRIBE of a subscription.
  void forget_subscribe_transactions(SubscriptionHandle subscription);
  void track_subscribe(SubscriptionHandle subscription, core::TransactionId transaction);
  // The subscription's bookkeeping moves to the transaction its SUBSCRIBE
  // went out again on.
  void move_request(SubscriptionHandle subscription, core::TransactionId old_key, core::TransactionId new_key,
                    Moved how);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
