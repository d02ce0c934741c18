#pragma once
// A REFER received outside any call, held until the application decides
// and, once accepted, until its implicit subscription ends; a call's part
// in transfers; and the state of the transfer usage. Private to transfer/.
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/transfer/referral.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

struct TransferRecord {
  Referral referral;
  std::optional<ReferRequest> request;  // until the application answers
  Instant lapse_at;                     // an unanswered referral is refused 408 then
  std::optional<core::DialogHandle> dialog;  // made by the 202; none with Refer-Sub: false
  AccountId account = 0;
};

struct ReceivedReferral {
  Referral referral;
  std::optional<ReferRequest> request;  // until the application answers
};

// The implicit subscription of a REFER this end sent: the REFER's CSeq
// number as its event id when the dialog told it.
struct ReferSubscription {
  std::optional<uint32_t> id;
};

// A call's part in transfers, kept until the call ends.
struct CallTransfer {
  // This end's REFER not yet finally answered (no second one goes out
  // meanwhile), and its implicit subscription.
  std::optional<core::TransactionId> pending_refer;
  std::optional<ReferSubscription> refer_subscription;
  // A REFER the far end sent in this call's dialog.
  std::optional<ReceivedReferral> received_referral;
  // A call placed for a referral: the referral whose sender hears of its
  // progress.
  std::optional<CallHandle> referral;
  // The consultation leg of this call's attended transfer.
  std::optional<CallHandle> leg;
};

struct TransferUsage::State {
  Table<CallHandle, TransferRecord> referrals;
  // The calls' parts, and for each call the calls whose consultation leg
  // it is. The default key: the keys are the stack's own handles.
  Table<CallHandle, CallTransfer> calls;
  Table<CallHandle, std::vector<CallHandle>> legs;
  // The call each REFER received in a call's dialog went to, under its
  // transaction: a REFER's end finds its call without a walk. The default
  // key: the keys are the stack's own handles.
  Table<core::TransactionId, CallHandle> received_refers;
  // The tick's timers: a call's transfer subscription, a referral's, and a
  // referral's lapse while the application has not answered it.
  TimerIndex<CallHandle> call_transfers;
  TimerIndex<CallHandle> referral_transfers;
  TimerIndex<CallHandle> referral_decisions;
  bool referrals_on = false;
};

// At most this many are held at once.
inline constexpr size_t kMaxReferrals = 16;

}  // namespace tovrek::ua
