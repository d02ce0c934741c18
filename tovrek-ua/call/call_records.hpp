#pragma once
// The call usage's state: its records and, beside them, answered INVITEs,
// challenges waiting for the end of a pump turn, the sends kept until a
// stream transport opens, the indexes from endpoint handles to calls and
// the call timers.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/dtmf_info.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/deferred_send.hpp"
#include "tovrek-ua/call/records.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/call/state.hpp"

namespace tovrek::ua {

// The first 2xx of a placed INVITE, or a call that ended while its INVITE
// still ran (no dialog): later answers from other dialogs are not the
// call's.
struct AnsweredInvite {
  std::optional<core::DialogHandle> dialog;
  bool had_offer = false;  // the INVITE carried an offer
};

// A 401 or 407 to a placed INVITE, held until the pump turn ends.
struct HeldInviteChallenge {
  std::optional<core::RawMessage> response;
  std::optional<core::StatusCode> status;
  CallEndReason reason = CallEndReason::Refused;
  bool retrying = false;  // resent once a stream transport opens
};

// A 401 or 407 to a call's other request, held until the pump turn ends.
struct HeldRequestChallenge {
  CallHandle call = 0;
  CallRequestKind kind = CallRequestKind::Bye;
  core::StatusCode status;
  bool retrying = false;
};

// A 401 or 407 to a call's re-INVITE or UPDATE, held until the pump turn
// ends; `retrying` while its answer waits for a stream transport.
struct HeldSessionChallenge {
  CallHandle call = 0;
  core::StatusCode status;
  std::optional<core::RawMessage> response;
  bool retrying = false;
};

// Keeps a send for a stream transport on the calls' list, in place of an
// equal one.
void defer_send(CallUsage::State& state, DeferredSend entry);

struct CallUsage::State {
  Table<CallHandle, CallRecord> calls;
  // The keys of each call with a DTMF INFO in flight, still to send after it.
  Table<CallHandle, std::deque<DtmfKey>> dtmf_queues;
  std::vector<DeferredSend> deferred_sends;  // oldest first
  // Hold or resume asked for while an exchange was open: the latest wins.
  Table<CallHandle, bool> deferred_holds;

  // From endpoint handles to the calls that own them. A call's other
  // request carries a small tag beside the call.
  Table<core::TransactionId, CallHandle> invite_transactions;
  Table<core::TransactionId, std::pair<CallHandle, uint8_t>> call_requests;
  Table<core::TransactionId, CallHandle> session_changes;
  Table<core::TransactionId, char> info_transactions;  // a DTMF INFO in flight: its digit
  Table<core::SlotHandle, CallHandle> dialogs;
  Table<core::SlotHandle, CallHandle> provisionals;
  Table<core::SlotHandle, CallHandle> held_answers;
  Table<core::SlotHandle, CallHandle> early_dialogs;
  Table<core::SlotHandle, CallHandle> replaced_dialogs;
  // Placed INVITEs: their first answer, and 401 or 407 waiting for the
  // pump turn's end; the same for a call's other requests, with the
  // account that answers their challenges.
  Table<core::TransactionId, AnsweredInvite> answered_invites;
  Table<core::TransactionId, HeldInviteChallenge> held_invite_challenges;
  Table<core::TransactionId, HeldRequestChallenge> held_request_challenges;
  Table<core::TransactionId, AccountId> request_accounts;
  Table<core::TransactionId, HeldSessionChallenge> session_change_challenges;
  // Reverse links, so that ending one call of many touches only its own:
  // the calls of each placed INVITE (first and fork siblings, oldest
  // first), and the consultation legs of each call.
  Table<core::TransactionId, std::vector<CallHandle>> invite_members;
  Table<CallHandle, std::vector<CallHandle>> linked_by;
  // The call of each INVITE server transaction: a received INVITE until
  // it is answered, and an INVITE whose 2xx waits for its ACK. A CANCEL and
  // an ACK that never came find their call here; an entry goes with its
  // transaction or its call.
  Table<core::TransactionId, CallHandle> server_invite_calls;
  // The calls with a dialog, under its Call-ID and tags as a Replaces
  // names them, and the key each call is under.
  Table<std::string, std::vector<CallHandle>> dialog_identities;
  Table<CallHandle, std::string> dialog_identity_keys;

  // The call timers: session refreshes and expiries, and session changes
  // retried after a 491.
  TimerIndex<CallHandle> session_timers;
  TimerIndex<CallHandle> change_retries;
};

}  // namespace tovrek::ua
