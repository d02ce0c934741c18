// The common tail of every transaction machine: carrying out what a step
// decided, and retiring transactions with everything that names them.
#include <algorithm>
#include <vector>

#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {
namespace {

// Reads the first four raw bytes rather than a parsed method. The space is part of the match, so a
// longer method that begins with ACK does not pass, and the size test keeps subspan within the
// message.
bool is_ack(const RawMessage& message) {
  ByteSpan b = message.bytes();
  return b.size() >= 4 && as_text(b.subspan(0, 4)) == "ACK ";
}

// None does not mean that the transaction is still running: emit_output calls this only when
// output.ended is set, so an end without a failure kind is reported as Completed.
TransactionEnd end_of(EndKind kind) {
  switch (kind) {
    case EndKind::TimedOut: return TransactionEnd::TimedOut;
    case EndKind::TransportFailed: return TransactionEnd::TransportFailed;
    case EndKind::None: break;
  }
  return TransactionEnd::Completed;
}

// A key leaves its index only when the entry still names this transaction:
// a newer transaction that took the key over keeps it.
template <class Index, class Key>
void leave_index(Index& index, const Key& key, TransactionId id) {
  auto found = index.find(key);
  if (found && *found == id) index.remove(key);
}

}  // namespace

// Queues the message, if there is one, before it reports the end, so a last message is on its way
// before the transaction is retired. The end is only returned: the caller has to pass it to
// end_transaction, as run_server_actions does, or the transaction stays in its table.
std::optional<TransactionEnd> Endpoint::emit_output(MachineOutput output, const Hop& hop, TransactionId id,
                                                    bool retransmission) {
  if (output.message) {
    RawMessage message = std::move(*output.message);
    output.message.reset();
    // Only an ACK from a client transaction is compacted at this point; other requests and all
    // responses go out as the machine gave them.
    if (id.is_client() && is_ack(message)) {
      if (auto compacted = compact_outgoing(message, hop)) message = std::move(*compacted);
    }
    if (retransmission) count_retransmission(id.is_client(), id);
    DecisionReason reason = id.is_client()
                                ? (retransmission ? DecisionReason::RequestRetransmitted : DecisionReason::RequestSent)
                                : (retransmission ? DecisionReason::ResponseRetransmitted : DecisionReason::ResponseSent);
    decisions_.record_message(message.view(), reason, MessageDirection::Out, hop.destination, hop.protocol);
    push_transmit(OutboundMessage::from_hop(hop, message.shared_bytes()));
  }
  if (!output.ended) return std::nullopt;
  return end_of(output.end_kind);
}

// Passes false for retransmission, so a message sent from here is recorded as a first sending. If
// the output ends the transaction, its record is gone when this returns, and a caller must not go
// on using a pointer to it.
void Endpoint::run_server_actions(MachineOutput output, const Hop& hop, TransactionId id) {
  if (auto end = emit_output(std::move(output), hop, id, false)) end_transaction(id, *end);
}

// Steps that read the stored request, the local tag or the dialog link come before the ones that
// drop them, so the order matters. An id that no longer names a transaction returns at once, which
// keeps a second call from pushing a second TransactionTerminated.
void Endpoint::end_transaction(TransactionId id, TransactionEnd end) {
  if (!transaction_exists(id)) return;
  switch (id.kind) {
    case TransactionKind::InviteClient: {
      InviteClientHandle invite{id.index, id.generation};
      retire_dialog_set(invite);
      cancelled_invites_.erase(invite);
      cancel_reasons_.erase(invite);
      placed_invites_.remove(invite);
      // The removed record is handed back, so its key can still be read to clear the index after
      // the slot is given up.
      auto record = invite_clients_.remove(id.slot());
      leave_index(client_index_, record->key, id);
      break;
    }
    case TransactionKind::NonInviteClient: {
      auto record = non_invite_clients_.remove(id.slot());
      leave_index(client_index_, record->key, id);
      break;
    }
    case TransactionKind::InviteServer: {
      // Looked up first, because the search needs the stored request and the local tag, and both
      // are dropped further down. It finds nothing when a 2xx has confirmed the dialog or a
      // refusal has already finished it.
      auto early = early_dialog_of_invite(id);
      release_reliable_provisionals_of(id);
      forget_pending(id);
      unanswered_invites_.erase(InviteServerHandle{id.index, id.generation});
      if (early) {
        if (Dialog* d = dialog_mut(*early)) d->state = DialogState::Terminated;
        finish_dialog(*early, DialogEnd::Refused);
      }
      auto record = invite_servers_.remove(id.slot());
      if (record->request) merged_index_.forget(record->request->view());
      leave_index(server_index_, record->key, id);
      break;
    }
    case TransactionKind::NonInviteServer: {
      // Finds the dialog through dialog_of, so it has to run before unlink_dialog below.
      leave_dialog_requests(id);
      // The deadline is known only from the record, so it is cancelled while the record is still
      // there; otherwise it would stay behind for a transaction that is gone.
      if (const NonInviteServer* t = non_invite_servers_.get(id.slot()); t && t->answer_deadline)
        deadlines_.remove(*t->answer_deadline);
      forget_pending(id);
      auto record = non_invite_servers_.remove(id.slot());
      if (record->request) merged_index_.forget(record->request->view());
      leave_index(server_index_, record->key, id);
      break;
    }
  }
  forget_local_tag(id);
  std::erase_if(incoming_offers_, [&](const auto& e) { return e.second == id; });
  challenge_answers_.attempts.erase(id);
  unlink_dialog(id);
  // Pushed last, when the tables and indexes have already let go of this id.
  push_event(endpoint_event::TransactionTerminated{id, end});
}

// The next RSeq is kept for each INVITE and the last RSeq for each dialog, so this overload erases
// the first and the DialogHandle overload the second.
void Endpoint::release_reliable_provisionals_of(TransactionId id) {
  if (id.kind != TransactionKind::InviteServer) return;
  InviteServerHandle invite{id.index, id.generation};
  for (SlotHandle h : reliable_provisionals_.of_invite(invite)) release_provisional(h.index, h.generation);
  reliable_provisionals_.next_rseq().erase(invite);
}

// Without a dialog this is the failure of a new call and gives Failed. With one it is a failed
// re-INVITE, and the whole dialog ends with it: a timeout records FailureTimeout, then pushes
// ReinviteFailed, and finish_dialog pushes DialogTerminated with Gone after that.
void Endpoint::report_invite_failure(InviteClientHandle invite, std::optional<DialogHandle> dialog,
                                     RequestFailure failure, std::optional<std::string_view> call_id) {
  DecisionReason reason = failure == RequestFailure::Timeout          ? DecisionReason::FailureTimeout
                          : failure == RequestFailure::TransportFailed ? DecisionReason::FailureTransport
                                                                       : DecisionReason::FailureRefused;
  decisions_.record(call_id, Decision(reason));
  if (!dialog) {
    push_event(endpoint_event::Failed{invite, std::nullopt, failure, std::nullopt});
    return;
  }
  push_event(endpoint_event::ReinviteFailed{invite, *dialog, std::nullopt, failure, std::nullopt});
  if (Dialog* d = dialog_mut(*dialog)) d->state = DialogState::Terminated;
  finish_dialog(*dialog, DialogEnd::Gone);
}

// Gives none for a stale id, a record without a request, or a request whose Call-ID cannot be
// read. The value is copied into a string, so it stays valid after the transaction is removed.
std::optional<std::string> Endpoint::transaction_call_id(TransactionId id) const {
  const RawMessage* request = nullptr;
  switch (id.kind) {
    case TransactionKind::InviteClient:
      if (auto* t = invite_clients_.get(id.slot()); t && t->request) request = &*t->request;
      break;
    case TransactionKind::NonInviteClient:
      if (auto* t = non_invite_clients_.get(id.slot()); t && t->request) request = &*t->request;
      break;
    case TransactionKind::InviteServer:
      if (auto* t = invite_servers_.get(id.slot()); t && t->request) request = &*t->request;
      break;
    case TransactionKind::NonInviteServer:
      if (auto* t = non_invite_servers_.get(id.slot()); t && t->request) request = &*t->request;
      break;
  }
  if (!request) return std::nullopt;
  auto value = request->call_id();
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace tovrek::core

namespace tovrek::core {

std::optional<RawMessage> Endpoint::compact_outgoing(const RawMessage& message, const Hop& hop) {
  // A rewrite that fails leaves the message as it was.
  auto compacted = compact_request(*this, message, hop);
  if (!compacted) return std::nullopt;
  return std::move(*compacted);
}

namespace {

// The result is a view into v, empty when v is all blank. For a space, "a1" and a CRLF, b is 1 and
// the last non-blank is at 2, so two bytes from 1 are kept.
std::string_view trimmed(std::string_view v) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t b = v.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

// Forks that are still Early end with the INVITE as Abandoned. Confirmed forks stay, and their set
// stays with them until finish_dialog removes the last one.
void Endpoint::retire_dialog_set(InviteClientHandle invite) {
  auto handle = dialog_sets_.find(invite);
  if (!handle) return;
  DialogSet* set = dialog_sets_.get(*handle);
  // Set before the forks are finished, because finish_dialog frees an emptied set only when it
  // sees this flag.
  set->transaction_ended = true;
  for (Dialog& fork : set->forks)
    if (fork.state == DialogState::Early) fork.state = DialogState::Terminated;
  end_finished_forks(*handle, DialogEnd::Abandoned);
  dialog_sets_.unindex(invite);
  // Finishing the last fork may already have freed the set.
  if (DialogSet* left = dialog_sets_.get(*handle)) {
    // The mark stands for an INVITE that still waits, and that wait is over.
    dialog_sets_.clear_mark(*left);
    // Catches a set that finish_dialog did not free: one that never had an entry, or one whose
    // last entry went while the transaction was still running.
    if (left->entries == 0) dialog_sets_.free(*handle);
  }
}

void Endpoint::end_finished_forks(DialogSetHandle set_handle, DialogEnd end) {
  const DialogSet* set = dialog_sets_.get(set_handle);
  if (!set) return;
  // Handles are gathered first, because finish_dialog can free the very set whose forks the loop
  // walks.
  std::vector<DialogHandle> finished;
  for (const Dialog& fork : set->forks) {
    if (fork.state != DialogState::Terminated) continue;
    auto h = find_dialog(fork.id);
    if (!h) continue;
    const DialogEntry* entry = dialogs_.entry(*h);
    const ForkRef* ref = entry ? std::get_if<ForkRef>(&entry->dialog) : nullptr;
    // The id may be indexed for a dialog held elsewhere, so only an entry whose ForkRef points
    // back to this set is finished.
    if (ref && ref->set == set_handle) finished.push_back(*h);
  }
  for (DialogHandle h : finished) finish_dialog(h, end);
}

// Rebuilds the id from the INVITE's Call-ID, this end's tag and the From tag as the remote one, as
// uas_dialog does. A From without a tag leaves the remote tag unset and the search still runs; a
// dialog past Early is not returned.
std::optional<DialogHandle> Endpoint::early_dialog_of_invite(TransactionId invite) const {
  const InviteServer* t = invite_servers_.get(invite.slot());
  if (!t || !t->request) return std::nullopt;
  auto tag = local_tag(invite);
  auto call_id = t->request->call_id();
  auto from = t->request->from_header();
  if (!tag || !call_id || !from) return std::nullopt;
  DialogId id;
  id.call_id = std::string(trimmed(*call_id));
  id.local_tag = *tag;
  if (auto remote = from->tag()) id.remote_tag = std::string(remote->view());
  auto h = find_dialog(id);
  if (!h) return std::nullopt;
  const Dialog* d = dialog(*h);
  if (!d || d->state != DialogState::Early) return std::nullopt;
  return h;
}

void Endpoint::leave_dialog_requests(TransactionId id) {
  auto d = dialog_of(id);
  if (!d) return;
  // The test keeps the count from going below zero.
  if (DialogEntry* entry = dialogs_.entry(*d); entry && entry->open_requests > 0) entry->open_requests -= 1;
}

void Endpoint::release_reliable_provisionals_of(DialogHandle dialog) {
  for (SlotHandle h : reliable_provisionals_.of_dialog(dialog)) release_provisional(h.index, h.generation);
  reliable_provisionals_.last_rseq().erase(dialog);
}

// Taking the entry out first makes a repeated call for the same handle return here, so
// DialogTerminated is pushed once. The state is not touched: callers set Terminated beforehand.
void Endpoint::finish_dialog(DialogHandle dialog, DialogEnd end) {
  auto entry = dialogs_.remove(dialog);
  if (!entry) return;
  DialogId id;
  if (const Dialog* own = std::get_if<Dialog>(&entry->dialog)) {
    id = own->id;
  } else {
    const ForkRef& ref = std::get<ForkRef>(entry->dialog);
    id = ref.id;
    if (DialogSet* set = dialog_sets_.get(ref.set)) {
      if (set->entries > 0) set->entries -= 1;
      // With two forks, entries goes from 2 to 1 and then 0, and only the second call gets here. A
      // set whose transaction has ended is freed; one already answered or refused, with its
      // transaction still running, is left for retire_dialog_set.
      if (set->entries == 0) {
        if (set->transaction_ended)
          dialog_sets_.free(ref.set);
        else if (!set->answered && !set->refused)
          dialog_sets_.set_mark(*set);  // the INVITE still waits: it holds a call again
      }
    }
  }
  // If another dialog has taken over this id, the index names that handle and its entry is kept.
  if (find_dialog(id) == dialog) unindex_dialog(id);
  decisions_.record(id.call_id, Decision(DecisionReason::DialogDestroyed));
  release_reliable_provisionals_of(dialog);
  std::erase_if(pending_reinvites_, [&](const auto& e) { return e.first == dialog; });
  std::erase_if(pending_updates_, [&](const auto& e) { return e.first == dialog; });
  incoming_offers_.erase(dialog);
  placed_invites_.forget_dialog(dialog);
  push_event(endpoint_event::DialogTerminated{dialog, end});
}

// The state is set first because finish_dialog removes the entry the handle leads to. A fork's
// Dialog lives in its set and can outlast that entry, so it has to read Terminated.
void Endpoint::end_dialog(DialogHandle dialog) {
  if (Dialog* d = dialog_mut(dialog)) d->state = DialogState::Terminated;
  finish_dialog(dialog, DialogEnd::Closed);
}

}  // namespace tovrek::core
