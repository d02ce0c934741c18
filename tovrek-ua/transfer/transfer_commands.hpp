#pragma once
// The host's transfer commands: REFERs this end sends, blind or attended
// through a consultation leg, and the application's answers to a REFER it
// received (in a call's dialog, or a referral outside any). Borrowed from
// the agent for one command (`agent.transfer_commands().transfer(...)`).
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/transfer/referral.hpp"

namespace tovrek::ua {

class TransferUsage;

class TransferCommands : public CommandView<TransferUsage> {
 public:
  using CommandView::CommandView;

  // Out-of-dialog REFERs are taken only with this on (off by default).
  void set_referrals(bool on);

  // Blind: a REFER naming the target. Attended: consult places a leg from
  // the call's account, transfer_to REFERs the call to the leg's far end
  // with the leg's dialog as Replaces. Each pumps once on success.
  Result<void, Error> transfer(CallHandle call, const core::Uri& target, Instant now);
  Result<CallHandle, Error> consult(CallHandle call, CallRequest request, Instant now);
  Result<void, Error> transfer_to(CallHandle call, CallHandle leg, Instant now);

  // The application's answers to a received REFER (a call's id, or a
  // referral's): the referred call placed with the application's offer,
  // the transfer answered with a call the host placed itself, or refused.
  Result<CallHandle, Error> accept_referral(CallHandle id, SharedText offer, const ReferralCallOptions& options,
                                            Instant now);
  Result<CallHandle, Error> accept_referral(CallHandle id, PlacedOffer offer, const ReferralCallOptions& options,
                                            Instant now);
  Result<void, Error> accept_transfer_placed(CallHandle call, CallHandle placed, Instant now);
  Result<void, Error> reject_referral(CallHandle id, core::StatusCode status, Instant now);
  // A referral still waiting for the application's answer.
  bool is_referral(CallHandle id) const;
};

}  // namespace tovrek::ua
