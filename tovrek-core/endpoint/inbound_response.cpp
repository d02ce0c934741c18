// Received responses: the sent-by check (RFC 3261 section 18.1.2), the match
// to the client transaction by branch and CSeq method, the machine's step,
// and what lies beyond it: dialogs from responses to placed INVITEs, the
// stored ACK resent for a repeated 2xx, and the events the user agent reads.
// Whatever is not for this end, is malformed or matches nothing is dropped
// without a trace.
#include "tovrek-base/text.hpp"
#include "tovrek-core/endpoint/cancel.hpp"
#include "tovrek-core/endpoint/dialog_request.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/cseq.hpp"
#include "tovrek-core/header/via.hpp"

namespace tovrek::core {
namespace {

// Matches a received response to the client transaction waiting for it, lets that transaction take
// its step, and turns what it passes up into dialog changes, decisions and events.
// handle_inbound_response is the way in: it filters, finds the transaction, emits its output and
// then branches. An INVITE found in placed_invites_, which is tied to an existing dialog, goes to
// reinvite_response; one that has a dialog set goes to initial_invite_response. Both answer a 2xx
// whose ACK is already stored through resend_stored_ack. The transaction's end is applied last,
// after the handlers that may still look it up.
uint16_t sent_by_default_port(Transport kind) { return kind == Transport::Tls ? 5061 : 5060; }

// Whether the top Via names this end as the receiving transport sends.
bool sent_by_matches(const Via& via, const TransportRecord* record, Transport kind, const SocketAddress& local) {
  if (!ascii_iequals(via.transport, to_string(kind))) return false;
  const UriHost& host = via.sent_by.host;
  // With an advertised name, only that name without a port matches; the numeric local address is
  // then refused.
  if (record && record->advertised_sent_by) {
    return host.kind == UriHost::Kind::Name && ascii_iequals(host.name, *record->advertised_sent_by) &&
           !via.sent_by.port;
  }
  if (host.kind == UriHost::Kind::Name) return false;
  if (host.address != local.ip()) return false;
  // A missing port counts as the transport's default: a UDP Via without one matches only when the
  // local port is 5060, a TLS one only at 5061.
  return via.sent_by.port.value_or(sent_by_default_port(kind)) == local.port();
}

bool require_100rel(const RawMessageView& m) { return m.list_contains(KnownName::Require, "100rel"); }

}  // namespace

void Endpoint::handle_inbound_response(const RawMessageView& response, TransportId transport, Transport kind,
                                       const SocketAddress& local, Instant now) {
  auto status = response.status();
  if (!status) return;
  // A response whose top Via does not name this transport is dropped.
  auto first = response.header_values(KnownName::Via).next();
  if (!first) return;
  auto via = Via::parse(*first);
  if (!via || !sent_by_matches(*via, transport_record(transport), kind, local)) return;

  // The client key: the branch and the CSeq method, from one readable CSeq.
  auto branch = via_branch(*via);
  // Zero or several CSeq headers leave the key ambiguous, so exactly one is required.
  if (!branch || response.count(KnownName::CSeq) != 1) return;
  auto cseq = response.cseq();
  if (!cseq) return;
  auto found = client_index_.find(ClientKey{std::move(*branch), method_key_text(cseq->method)});
  if (!found) return;
  const TransactionId id = *found;

  if (id.kind == TransactionKind::NonInviteClient) {
    NonInviteClient* t = non_invite_clients_.get(id.slot());
    if (!t) return;
    auto step = t->on_response(response, now);
    // The hop and the request are copied before the output is emitted, and t is not touched
    // afterwards, so the steps below do not depend on the transaction staying in place.
    const Hop hop = t->hop;
    std::optional<RawMessage> sent = t->request;
    auto end = emit_output(std::move(step.output), hop, id, false);
    if (step.pass_up) {
      // A 503 is held for failover before the user agent hears of it.
      if (status->code() == 503 && sent) hold_for_failover(id, *sent, hop);
      push_event(endpoint_event::Response{NonInviteClientHandle{id.index, id.generation}, *status,
                                          RawMessage::to_shared(response)});
      uint16_t code = status->code();
      // A 404 is recorded as a failure here; a 401 or 407 is not, because it asks for credentials
      // and is left to on_challenge.
      if (code >= 300 && code != 401 && code != 407) decisions_.record_failure(response, DecisionReason::FailureRefused);
      // This moves the request away, so it has to stay behind the failover hold, which reads it
      // too.
      if (sent) on_challenge(id, response, std::move(*sent), hop);
    }
    if (end) end_transaction(id, *end);
    return;
  }

  if (id.kind != TransactionKind::InviteClient) return;
  InviteClient* t = invite_clients_.get(id.slot());
  if (!t) return;
  auto step = t->on_response(response, now);
  const Hop hop = t->hop;
  std::optional<RawMessage> sent = t->request;
  auto end = emit_output(std::move(step.output), hop, id, false);
  if (step.pass_up) {
    InviteClientHandle invite{id.index, id.generation};
    if (status->code() == 503 && sent) hold_for_failover(id, *sent, hop);
    // The re-INVITE lookup comes first, and reinvite_response relies on the entry found here. An
    // INVITE in neither table raises no event from these two handlers.
    if (placed_invites_.find(invite))
      reinvite_response(invite, response, *status);
    else if (auto set = dialog_sets_.find(invite))
      initial_invite_response(invite, *set, response, *status);
    if (sent) on_challenge(id, response, std::move(*sent), hop);
  }
  // A CANCEL asked for before any provisional response leaves now.
  if (step.send_cancel) (void)send_cancel(*this, InviteClientHandle{id.index, id.generation}, now);
  // Ending comes last because the handlers above and send_cancel work from the handle of this
  // transaction.
  if (end) end_transaction(id, *end);
}

void Endpoint::initial_invite_response(InviteClientHandle invite, DialogSetHandle set_handle,
                                       const RawMessageView& response, StatusCode status) {
  DialogSet* set = dialog_sets_.get(set_handle);
  if (!set) return;
  const uint16_t code = status.code();
  const bool success = code >= 200 && code < 300;
  bool confirmed = false;
  for (const Dialog& f : set->forks) confirmed = confirmed || f.state == DialogState::Confirmed;
  // The first fork is admitted whatever the load, and so is a 2xx while no fork is confirmed; only
  // further forks are held to max_dialogs. At the limit, a 180 from a second fork creates nothing,
  // yet a 200 from it still does if nobody has answered.
  const bool may_create = set->forks.empty() || (success && !confirmed) || calls_held() < config_.max_dialogs;

  auto update = dialog_from_response(*set, response, may_create);
  if (!update) return;
  const std::optional<std::string_view> call_id = decision_call_id(response);

  if (update->kind == SetUpdate::Kind::Created || update->kind == SetUpdate::Kind::Updated) {
    const DialogId& fork_id = *update->id;
    std::optional<DialogHandle> dialog = find_dialog(fork_id);
    if (!dialog) {
      // A new fork goes where its INVITE went until its next hop is resolved.
      dialog = insert_fork(set_handle, fork_id, invite_clients_.get(invite.slot())
                                                    ? std::optional<Hop>(invite_clients_.get(invite.slot())->hop)
                                                    : std::nullopt);
      if (!dialog) return;
      decisions_.record(call_id, Decision(DecisionReason::DialogCreated));
      check_next_hop(*dialog);
    }
    // The set is looked up again because inserting a fork may have changed the storage behind the
    // earlier pointer.
    set = dialog_sets_.get(set_handle);
    if (!set) return;
    if (success) {
      set->answered = true;
      const Dialog* fork = set->fork(fork_id);
      const DialogEntry* entry = dialogs_.entry(*dialog);
      // Both the ACK and its hop must be stored for a resend. The return keeps a repeated 2xx from
      // raising a second Established event.
      if (fork && fork->ack && entry && entry->ack_hop) {
        // Already acknowledged: the very same ACK goes out again.
        resend_stored_ack(*fork->ack, *entry->ack_hop, invite);
        return;
      }
      // The lost race is queued ahead of Established, so the reader learns that its CANCEL came
      // too late before it sees the dialog.
      if (cancelled_invites_.contains(invite)) push_event(endpoint_event::CancelLostRace{invite, *dialog});
      push_event(endpoint_event::Established{invite, *dialog, status, RawMessage::to_shared(response)});
      return;
    }
    // A provisional response that requires 100rel and has a readable RSeq takes the reliable path,
    // which replaces the plain Provisional event below.
    if (code > 100 && code < 200 && require_100rel(response) && response.rseq()) {
      const InviteClient* placed = invite_clients_.get(invite.slot());
      receive_reliable_provisional(invite, *dialog, response, placed ? placed->hop : Hop::placeholder());
      return;
    }
    push_event(endpoint_event::Provisional{invite, *dialog, status, RawMessage::to_shared(response)});
    return;
  }

  // The refused flag lets a failure that changes nothing in the set be reported once; a later one
  // of that kind falls through to the end without an event.
  if (update->kind == SetUpdate::Kind::Ended || (code >= 300 && update->kind == SetUpdate::Kind::Nothing &&
                                                 !set->refused)) {
    set->refused = true;
    dialog_sets_.clear_mark(*set);
    end_finished_forks(set_handle, DialogEnd::Refused);
    RawMessage kept = RawMessage::to_shared(response);
    // The event is the same as for other refusals, but a challenge is not written down as a
    // failure.
    if (code == 401 || code == 407) {
      push_event(endpoint_event::Failed{invite, status, RequestFailure::Refused, std::move(kept)});
      return;
    }
    decisions_.record_failure(response, DecisionReason::FailureRefused);
    // A 487 counts as Cancelled only if this end asked for the cancel; otherwise it is reported as
    // Failed like other refusals.
    if (code == 487 && cancelled_invites_.contains(invite)) {
      push_event(endpoint_event::Cancelled{invite});
      return;
    }
    push_event(endpoint_event::Failed{invite, status, RequestFailure::Refused, std::move(kept)});
    return;
  }

  // Nothing: a 100, a tagless provisional response, or a fork that may not
  // be created.
  if (code < 200) {
    push_event(endpoint_event::Provisional{invite, std::nullopt, status, RawMessage::to_shared(response)});
    return;
  }
  // This is reached when another fork is already confirmed and the dialog limit is used up. The
  // drop is recorded only for a tagged To, since without a tag there is no fork to speak of.
  if (success && !may_create) {
    auto to = response.to_header();
    if (to && to->tag()) decisions_.record(call_id, Decision(DecisionReason::DialogForkDropped));
  }
}

void Endpoint::reinvite_response(InviteClientHandle invite, const RawMessageView& response, StatusCode status) {
  const uint16_t code = status.code();
  // A 100 says nothing about the dialog, so neither its state nor the user agent hears of it.
  if (code == 100) return;
  // The entry must exist: the pointer is used unchecked, on the strength of the caller's lookup.
  PlacedInvite* placed = placed_invites_.find(invite);
  const DialogHandle dialog = placed->dialog;
  const bool success = code >= 200 && code < 300;
  if (success && placed->ack && placed->ack_hop) {
    // The ACK and hop are copied out first, so the resend does not lean on the table entry.
    RawMessage ack = *placed->ack;
    Hop hop = *placed->ack_hop;
    resend_stored_ack(ack, hop, invite);
    return;
  }
  bool ends_dialog = false;
  std::optional<std::string> target_before;
  if (Dialog* d = dialog_mut(dialog)) {
    // The target's text is copied before the dialog takes the response, which may replace it;
    // recheck_next_hop asks for a new resolution only if the text differs.
    target_before = std::string(d->remote_target.text());
    auto state = d->on_response(response);
    ends_dialog = state && *state == DialogState::Terminated;
  }
  recheck_next_hop(dialog, target_before ? std::optional<std::string_view>(*target_before) : std::nullopt);
  RawMessage kept = RawMessage::to_shared(response);
  if (code < 200) {
    std::optional<ProvisionalId> provisional;
    // If the RSeq is not accepted, the progress event still goes out, just without a provisional
    // id.
    if (require_100rel(response) && response.rseq()) {
      const InviteClient* placed_invite = invite_clients_.get(invite.slot());
      if (auto accepted = accept_rseq(dialog, response, placed_invite ? placed_invite->hop : Hop::placeholder()))
        provisional = accepted->second;
    }
    push_event(endpoint_event::ReinviteProgress{invite, dialog, status, provisional, std::move(kept)});
    return;
  }
  // The entry is fetched afresh, since the dialog and next-hop work above may have altered the
  // table.
  placed = placed_invites_.find(invite);
  if (!placed) return;
  if (success) {
    // A repeated 2xx that arrives before an ACK is stored ends here, so the answer is announced
    // once.
    if (placed->answered) return;
    placed->answered = true;
    placed->final_seen = true;
    push_event(endpoint_event::ReinviteAnswered{invite, dialog, status, std::move(kept)});
    return;
  }
  placed->final_seen = true;
  if (code == 491) {
    // RFC 3261 section 14.1: 2.1 to 4 s for the dialog's creator, else up to 2 s.
    const DialogEntry* entry = dialogs_.entry(dialog);
    const bool ours = entry && std::holds_alternative<ForkRef>(entry->dialog);
    const uint32_t low = ours ? 210 : 0;
    const uint32_t width = ours ? 191 : 201;
    // Units are 10 ms. A draw of 400 gives 210 + 400 % 191 = 228, or 2280 ms, for the creator, and
    // 400 % 201 = 199, or 1990 ms, for the other side. The differing ranges make a second
    // collision unlikely.
    const uint32_t units = low + random_u32() % width;
    push_event(endpoint_event::ReinviteGlare{invite, dialog, Duration::from_millis(uint64_t{units} * 10), std::move(kept)});
  } else {
    push_event(endpoint_event::ReinviteFailed{invite, dialog, status, RequestFailure::Refused, std::move(kept)});
  }
  // The dialog is finished only after the failure event is queued, so the reader sees the cause
  // before the end.
  if (ends_dialog) finish_dialog(dialog, DialogEnd::Gone);
}

void Endpoint::resend_stored_ack(const RawMessage& ack, const Hop& stored, InviteClientHandle invite) {
  const InviteClient* t = invite_clients_.get(invite.slot());
  // If the transaction is gone, the stored hop stands in for its hop. Without a usable hop nothing
  // is sent, recorded or counted.
  std::optional<Hop> resend = hop_for_resend(*this, stored, t ? t->hop : stored, ack);
  if (!resend) return;
  const Hop hop = *resend;
  decisions_.record_message(ack.view(), DecisionReason::RequestRetransmitted, MessageDirection::Out, hop.destination,
                            hop.protocol);
  // The counter stops at its maximum instead of wrapping to zero.
  if (counters_.requests_retransmitted < UINT64_MAX) counters_.requests_retransmitted += 1;
  push_transmit(OutboundMessage::from_hop(hop, ack.shared_bytes()));
}

}  // namespace tovrek::core
