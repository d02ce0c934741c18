// Received requests, in a fixed order of checks: the syntax check, a
// retransmission absorbed by its server transaction, the ACK of a 2xx this
// end sent, admission, then INVITE, CANCEL and every other method, each
// inside a known dialog or outside any. Every answer after the syntax check
// goes through the request's own server transaction, so it is retransmitted
// and absorbed like any other response.
#include <string>
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

// An INVITE needs one Contact that reads as a name-addr; the wildcard is no
// target for a dialog.
bool has_usable_contact(const RawMessage& request) {
  auto values = request.header_values(KnownName::Contact);
  bool any = false;
  while (auto v = values.next()) {
    any = true;
    if (trim_blank(*v) == "*") return false;
  }
  if (!any) return false;
  auto contacts = request.contacts();
  if (!contacts || contacts->wildcard) return false;
  auto first = contacts->next();
  return first && first->has_value();
}

void grow(uint32_t& count) {
  if (count < UINT32_MAX) count += 1;
}

}  // namespace

void Endpoint::handle_inbound_request(const RawMessageView& view, const Hop& hop, Instant now) {
  RawMessage request = RawMessage::to_shared(view);
  const bool ack = is_method(request, Method::Tag::Ack);

  // A request that fails the syntax checks is refused with 400 (an ACK is
  // only recorded).
  if (auto checked = request.check_request(); !checked) {
    Decision d(DecisionReason::RequestRefusedMalformed);
    std::optional<Method> method = request.request_method();
    d.message = DecisionMessage{MessageDirection::In, method.value_or(Method::extension("")), view.bytes().size()};
    decisions_.record(std::nullopt, std::move(d));
    if (!ack) send_stateless(request, StatusCode(400), "Bad " + std::string(checked.error().field), std::nullopt, hop);
    return;
  }

  // A request whose server key a live transaction holds is a retransmission
  // or the ACK of that transaction.
  if (auto method = request.method()) {
    if (auto key = transaction_key_of(request, *method)) {
      std::optional<TransactionId> found = server_index_.find(*key);
      if (!found && ack && !key->is_rfc3261()) {
        // The RFC 2543 key of an ACK leaves out the To tag; the INVITE's own
        // key has it when the INVITE carried one.
        std::string to_tag = request_to_tag(request);
        if (!to_tag.empty()) {
          TransactionKey tagged = key->clone();
          std::get<Rfc2543Key>(tagged.value).to_tag = std::move(to_tag);
          found = server_index_.find(tagged);
        }
      }
      if (found) {
        existing_server_request(*found, request, now);
        return;
      }
    }
  }

  // An ACK that matches no transaction is the ACK of a 2xx, or nothing.
  if (ack) {
    receive_ack(request);
    return;
  }

  // A new server transaction needs room.
  if (admit_request(request, hop)) return;

  if (is_method(request, Method::Tag::Invite))
    inbound_invite(request, hop, now);
  else if (is_method(request, Method::Tag::Cancel))
    inbound_cancel(request, hop, now);
  else
    inbound_non_invite(request, hop, now);
}

void Endpoint::existing_server_request(TransactionId id, const RawMessage& request, Instant now) {
  if (id.kind == TransactionKind::InviteServer && is_method(request, Method::Tag::Ack)) {
    // An ACK for a 2xx goes on to the dialog as well.
    if (invite_server_ack(InviteServerHandle{id.index, id.generation}, now)) receive_ack(request);
    return;
  }
  server_retransmission(id);
}

void Endpoint::receive_ack(const RawMessage& ack) {
  auto id = DialogId::of_request(ack.view());
  if (!id) return;
  auto h = find_dialog(*id);
  if (!h) return;
  const Dialog* d = dialog(*h);
  DialogEntry* entry = dialogs_.entry(*h);
  if (!d || !entry || d->state != DialogState::Confirmed) return;
  if (ack.count(KnownName::CSeq) != 1) return;
  auto cseq = ack.cseq();
  if (!cseq) return;
  AckExpectation& expected = entry->ack_expected;
  if (!expected.invite_cseq || *expected.invite_cseq != cseq->number) return;
  if (expected.last_ack_cseq && *expected.last_ack_cseq == cseq->number) return;
  expected.last_ack_cseq = cseq->number;
  if (expected.invite) invite_server_acknowledged(*expected.invite);
  push_event(endpoint_event::IncomingAck{*h, ack});
}

bool Endpoint::check_in_dialog_request(DialogHandle dialog, const RawMessage& request, TransactionId id,
                                       const Hop& hop, Instant now) {
  Dialog* d = dialog_mut(dialog);
  if (!d) return true;
  const std::string target_before(d->remote_target.text());
  auto order = d->on_request(request.view());
  if (!order || *order == RequestOrder::InOrder) {
    // A target refresh may have moved the dialog's next hop.
    recheck_next_hop(dialog, target_before);
    return true;
  }
  if (id.kind == TransactionKind::NonInviteServer)
    answer_status(NonInviteServerHandle{id.index, id.generation}, StatusCode(500), hop, now);
  else
    answer_with_template(id, ResponseTemplate(StatusCode(500)), hop, now);
  return false;
}

void Endpoint::inbound_invite(const RawMessage& request, const Hop& hop, Instant now) {
  std::optional<DialogHandle> in_dialog;
  if (auto did = DialogId::of_request(request.view())) in_dialog = find_dialog(*did);
  // Before the new transaction lists itself there.
  const bool merged = !in_dialog && merged_index_.seen(request.view());

  // Sends the 100 Trying at once.
  auto created = invite_server_new(request, hop, now);
  if (!created) return;
  const InviteServerHandle invite = *created;
  const TransactionId id = invite;

  if (!in_dialog) {
    set_local_tag(id, random_token());
    if (merged) {
      answer_with_template(id, ResponseTemplate(StatusCode(482)), hop, now);
      return;
    }
    if (!has_usable_contact(request)) {
      decisions_.record_message(request.view(), DecisionReason::RequestRefusedMalformed, MessageDirection::In,
                                std::nullopt, std::nullopt);
      answer_with_template(id, ResponseTemplate(StatusCode(400)).reason("Missing Contact"), hop, now);
      return;
    }
    unanswered_invites_.insert(invite);
    push_event(endpoint_event::IncomingInvite{invite, request});
    return;
  }

  // A re-INVITE.
  set_local_tag(id, request_to_tag(request));
  if (!check_in_dialog_request(*in_dialog, request, id, hop, now)) return;
  std::optional<bool> own = placed_invites_.in_progress(*in_dialog);
  if (!own) {
    // No re-INVITE of ours: the INVITE that made the dialog is in progress
    // until its 2xx has been acknowledged.
    const DialogEntry* entry = dialogs_.entry(*in_dialog);
    const Dialog* d = dialog(*in_dialog);
    own = entry && d && std::holds_alternative<ForkRef>(entry->dialog) && !d->ack;
  }
  if (*own) {
    answer_with_template(id, ResponseTemplate(StatusCode(491)), hop, now);
    return;
  }
  if (pending_reinvite(*in_dialog)) {
    answer_with_template(id, retry_after_random(), hop, now);
    return;
  }
  set_pending_reinvite(*in_dialog, invite);
  push_event(endpoint_event::IncomingReinvite{invite, *in_dialog, request});
}

void Endpoint::inbound_cancel(const RawMessage& request, const Hop& hop, Instant now) {
  std::optional<DialogHandle> in_dialog;
  if (auto did = DialogId::of_request(request.view())) in_dialog = find_dialog(*did);

  auto created = non_invite_server_new(request, hop, now);
  if (!created) return;
  const NonInviteServerHandle cancel = *created;
  const TransactionId id = cancel;
  if (in_dialog) {
    link_dialog(id, *in_dialog);
    if (DialogEntry* entry = dialogs_.entry(*in_dialog)) grow(entry->open_requests);
  }

  std::optional<TransactionId> target = find_cancel_target(request.view());
  if (!target) {
    answer_status(cancel, StatusCode(481), hop, now);
    return;
  }
  // The 200 carries the tag the INVITE's responses carry.
  set_local_tag(id, local_tag_for(*target));
  answer_status(cancel, StatusCode(200), hop, now);
  if (target->kind != TransactionKind::InviteServer) return;

  const InviteServerHandle invite{target->index, target->generation};
  const InviteServer* t = invite_servers_.get(target->slot());
  if (!t || !t->request) return;
  const RawMessage invite_request = *t->request;
  const Hop invite_hop = t->hop;
  std::optional<DialogHandle> early = dialog_of_invite(invite);
  auto terminated = build_response(invite_request, ResponseTemplate(StatusCode(487)), local_tag(*target).value_or(""));
  if (!terminated) return;
  if (!hand_response(*target, *terminated, invite_hop, now)) return;  // already answered finally
  stop_provisionals(invite);
  push_event(endpoint_event::IncomingCancel{invite, request});
  unanswered_invites_.erase(invite);
  // An early dialog waiting for the PRACK of a reliable provisional response
  // stays until the INVITE's transaction ends.
  if (!early || provisionals_unacknowledged(invite)) return;
  if (Dialog* d = dialog_mut(*early)) d->state = DialogState::Terminated;
  finish_dialog(*early, DialogEnd::Refused);
}

void Endpoint::inbound_non_invite(const RawMessage& request, const Hop& hop, Instant now) {
  std::optional<DialogHandle> in_dialog;
  if (auto did = DialogId::of_request(request.view())) in_dialog = find_dialog(*did);
  const bool merged = !in_dialog && merged_index_.seen(request.view());

  auto created = non_invite_server_new(request, hop, now);
  if (!created) return;
  const NonInviteServerHandle server = *created;
  const TransactionId id = server;
  // Unanswered by the user agent, the request gets 408 at 64 x T1.
  arm_answer_deadline(server, now);

  if (in_dialog) {
    const DialogHandle dialog = *in_dialog;
    if (DialogEntry* entry = dialogs_.entry(dialog)) grow(entry->open_requests);
    link_dialog(id, dialog);
    set_local_tag(id, request_to_tag(request));
    if (!check_in_dialog_request(dialog, request, id, hop, now)) return;
    if (is_method(request, Method::Tag::Prack)) {
      match_prack(server, dialog, request.view(), now);
      return;
    }
    if (is_method(request, Method::Tag::Update)) {
      if (refuse_update_during_offer(dialog, server, hop, now)) return;
      set_pending_update(dialog, server);
    }
    if (is_method(request, Method::Tag::Bye)) {
      if (Dialog* d = dialog_mut(dialog)) d->state = DialogState::Terminated;
      push_event(endpoint_event::IncomingBye{server, dialog, request});
      finish_dialog(dialog, DialogEnd::RemoteBye);
      return;
    }
    push_event(endpoint_event::IncomingInDialog{server, dialog, request});
    return;
  }

  if (merged) {
    answer_status(server, StatusCode(482), hop, now);
    return;
  }
  set_local_tag(id, random_token());
  if (is_method(request, Method::Tag::Prack)) {
    // Outside any dialog it matches nothing: 481.
    match_prack(server, std::nullopt, request.view(), now);
    return;
  }
  push_event(endpoint_event::IncomingOutOfDialog{server, request});
}

}  // namespace tovrek::core
