#pragma once
// The transfer usage: REFERs this end sends and the NOTIFYs that report
// them, REFERs it receives in a call's dialog or outside any (referrals),
// and the implicit subscriptions of those. Its referrals, indexes and
// timers are its own; the agent reaches them only through these calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/transfer/refer_progress.hpp"
#include "tovrek-ua/transfer/referral.hpp"

namespace tovrek::ua {

struct TransferRecord;
struct CallTransfer;

class TransferUsage : public ReferProgress {
 public:
  struct State;

  TransferUsage();
  ~TransferUsage();
  TransferUsage(TransferUsage&&) noexcept;
  TransferUsage& operator=(TransferUsage&&) noexcept;

  // Rebuilds the referral table under the key the agent drew at its place.
  // The other two keys are drawn where two tables no longer kept were, so
  // that every later draw stays in place; nothing uses them.
  void rekey(const KeyedHash& referrals, const KeyedHash& refer_transactions, const KeyedHash& notify_transactions);

  // The pump's transfer stage: REFERs in a call's dialog and outside any
  // dialog, the NOTIFYs of this end's REFER subscriptions, and SUBSCRIBEs
  // that refresh or end the implicit subscription of a received REFER.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // Implicit subscriptions that reached their expiry, then referrals the
  // application left unanswered past their lapse.
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext& /*ctx*/, Instant /*now*/) {}
  void sweep(UsageContext& /*ctx*/, Instant /*now*/) {}

  // The host's commands are the transfer commands' (transfer_commands.hpp).
  // The call's REFER failed (a final status of 300 or more, 408, 503).
  void on_refer_failed(UsageContext& ctx, CallHandle call, core::StatusCode status);
  // A call placed for a referral reports a status to the referrer.
  void finish_referral(UsageContext& ctx, CallHandle call, core::StatusCode status, Instant now);

  // A call's received referral, else a referral record's.
  std::optional<Referral> referral(const UsageContext& ctx, CallHandle id) const;
  // Whether a referral record holds the id (calls and referrals draw from
  // one counter).
  bool contains(CallHandle id) const;
  // The account a waiting referral's call goes out on.
  std::optional<AccountId> referral_account(CallHandle id) const;
  // Arms (or, with none, disarms) the lapse of an unanswered referral.
  void set_referral_decision(CallHandle referral, std::optional<Instant> at);

  // The call usage's hooks. A call ended: its part goes, and a call whose
  // consultation leg it was keeps none. A fork sibling reports to the
  // referral its call was placed for. The answered sibling takes over from
  // the call it was copied from: its leg, and its place as others' leg.
  void forget_call(CallHandle call);
  void call_forked(CallHandle call, CallHandle sibling);
  void call_took_over(const UsageContext& ctx, CallHandle parent, CallHandle call);
  // A call's request went again on a new transaction; the REFER among
  // them takes the NOTIFYs naming its new CSeq.
  void refer_moved(UsageContext& ctx, CallHandle call, core::TransactionId old_key, core::TransactionId new_key,
                   CallRequestKind kind);

  // For tests: the referral records, and the calls' parts.
  const Table<CallHandle, TransferRecord>& table() const;
  Table<CallHandle, TransferRecord>& table();
  const Table<CallHandle, CallTransfer>& call_table() const;
  Table<CallHandle, CallTransfer>& call_table();

 private:
  friend class TransferCommands;

  // The call states a REFER may go out in, and a consultation start from.
  static bool refer_allowed_in(CallState state);
  // The call's part, made when first written.
  CallTransfer& call_part(CallHandle call);
  CallTransfer* find_call_part(CallHandle call);
  const CallTransfer* find_call_part(CallHandle call) const;
  // The call's consultation leg (none unlinks), with the reverse index.
  void set_leg(CallHandle call, std::optional<CallHandle> leg);

  // The REFER in the call's dialog; the command pumps after it.
  Result<void, Error> send_refer(UsageContext& ctx, CallHandle call, std::string_view refer_to, Instant now);
  // A NOTIFY of the call's REFER subscription: answered 200, read as
  // TransferProgress or TransferDone; a 2xx that ends it hangs up.
  void on_refer_notify(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                       const core::RawMessage& notify, Instant now);
  Passed on_refer_in_dialog(UsageContext& ctx, CallHandle call, const core::endpoint_event::IncomingInDialog& e,
                            Instant now);
  Passed on_refer_out_of_dialog(UsageContext& ctx, const core::endpoint_event::IncomingOutOfDialog& e, Instant now);
  void on_refer_subscribe(UsageContext& ctx, core::NonInviteServerHandle transaction, core::DialogHandle dialog,
                          const core::RawMessage& subscribe, Instant now);
  void start_refer_subscription(UsageContext& ctx, CallHandle id, bool refer_sub_false, Instant now);
  // The referred call placed, the referral told how its placing went; the
  // command pumps after it.
  Result<CallHandle, Error> place_referred_call(UsageContext& ctx, CallHandle id, AccountId account,
                                                const ReferRequest& request, PlacedOffer offer,
                                                const ReferralCallOptions& options, Instant now);
  Referral* referral_mut(UsageContext& ctx, CallHandle id);
  // The final NOTIFY (unless finished) with `state`; the referral is done.
  void notify_referral(UsageContext& ctx, CallHandle id, std::string_view state, core::StatusCode status,
                       Instant now);
  void send_refer_notify(UsageContext& ctx, CallHandle id, const std::string& sipfrag, const std::string& state,
                         Instant now);
  std::optional<std::pair<core::DialogHandle, std::string>> referral_dialog(const UsageContext& ctx, CallHandle id,
                                                                            Instant now) const;
  std::string referral_contact(const UsageContext& ctx, AccountId account, Instant now) const;
  void forget_referral(UsageContext& ctx, CallHandle id);
  void set_referral_expiry(UsageContext& ctx, CallHandle id, std::optional<Instant> at);
  // The subscription timers: a call's received referral's, a referral
  // record's. The record's expiry and the index change together.
  void set_call_transfer_timer(UsageContext& ctx, CallHandle call, std::optional<Instant> at);
  void set_referral_transfer_timer(CallHandle referral, std::optional<Instant> at);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
