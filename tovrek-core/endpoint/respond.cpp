// The endpoint's answering side: the user agent's responses to received
// requests go through their server transactions, with this end's To tag,
// and a 101-299 to an INVITE makes or finds its dialog. A 2xx to an INVITE
// is resent by its transaction until the ACK arrives; the dialog remembers
// which transaction that is and which CSeq the ACK must carry.
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

Result<void, RespondError> Endpoint::respond(NonInviteServerHandle transaction, const ResponseTemplate& tmpl,
                                             Instant now) {
  set_now(now);
  const NonInviteServer* t = non_invite_servers_.get(transaction.slot());
  if (!t || !t->request) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  const RawMessage request = *t->request;
  const std::string tag = local_tag_for(transaction);
  auto response = build_response(request, tmpl, tag);
  if (!response) return make_unexpected(RespondError::build_failed(response.error()));

  NonInviteServer* live = non_invite_servers_.get(transaction.slot());
  if (!live) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  auto out = live->on_response(*response, now);
  if (!out) return make_unexpected(RespondError::of(RespondError::Kind::TooLate));
  const Hop hop = live->hop;
  run_server_actions(std::move(*out), hop, transaction);
  // An UPDATE answered finally no longer counts as an offer in progress.
  if (tmpl.status.code() >= 200) forget_pending(transaction);
  return {};
}

Result<std::optional<DialogHandle>, RespondError> Endpoint::respond_invite(InviteServerHandle transaction,
                                                                           const ResponseTemplate& tmpl, Instant now) {
  set_now(now);
  const InviteServer* t = invite_servers_.get(transaction.slot());
  if (!t || !t->request) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  const RawMessage invite = *t->request;
  const Hop hop = t->hop;
  std::string tag;
  if (tmpl.local_tag_value && !tmpl.local_tag_value->empty()) {
    tag = *tmpl.local_tag_value;
    set_local_tag(transaction, tag);
  } else {
    tag = local_tag_for(transaction);
  }
  auto response = build_response(invite, tmpl, tag);
  if (!response) return make_unexpected(RespondError::build_failed(response.error()));

  const uint16_t code = tmpl.status.code();
  std::optional<DialogHandle> dialog;
  if (code > 100 && code < 200) {
    if (invite.list_contains(KnownName::Require, "100rel"))
      return make_unexpected(RespondError::of(RespondError::Kind::MustBeReliable));
    dialog = uas_dialog(invite, tag, tmpl.status, hop);
  } else if (code >= 200 && code < 300) {
    stop_provisionals(transaction);
    dialog = uas_dialog(invite, tag, tmpl.status, hop);
  } else if (code >= 300) {
    stop_provisionals(transaction);
    dialog = dialog_of_invite(transaction);
  }

  InviteServer* live = invite_servers_.get(transaction.slot());
  if (!live) return make_unexpected(RespondError::of(RespondError::Kind::NoSuchTransaction));
  auto out = live->on_response(*response, now);
  if (!out) return make_unexpected(RespondError::of(RespondError::Kind::TooLate));
  run_server_actions(std::move(*out), hop, transaction);

  if (code >= 200 && code < 300 && dialog && invite.count(KnownName::CSeq) == 1) {
    // What the ACK of this 2xx is matched by, and what it stops.
    if (auto cseq = invite.cseq(); cseq)
      if (DialogEntry* entry = dialogs_.entry(*dialog)) {
        entry->ack_expected.invite_cseq = cseq->number;
        entry->ack_expected.invite = transaction;
      }
  }
  if (code >= 300 && dialog && !provisionals_unacknowledged(transaction)) {
    // While a reliable provisional response still waits for its PRACK the
    // early dialog stays; the transaction's end finishes it then.
    if (Dialog* d = dialog_mut(*dialog)) d->state = DialogState::Terminated;
    finish_dialog(*dialog, DialogEnd::Refused);
  }
  if (dialog || code >= 200) unanswered_invites_.erase(transaction);
  if (code >= 200) forget_pending(transaction);
  if (code > 100 && code < 300) return dialog;
  return std::optional<DialogHandle>();
}

std::optional<DialogHandle> Endpoint::uas_dialog(const RawMessage& request, std::string_view local_tag,
                                                 StatusCode status, const Hop& hop) {
  auto call_id = request.call_id();
  auto from = request.from_header();
  if (!call_id || !from) return std::nullopt;
  DialogId id{std::string(*call_id), std::string(local_tag), std::nullopt};
  if (auto remote = from->tag()) id.remote_tag = std::string(remote->view());
  const bool success = status.code() >= 200 && status.code() < 300;
  if (auto found = find_dialog(id)) {
    if (Dialog* d = dialog_mut(*found); d && success && d->state == DialogState::Early) d->state = DialogState::Confirmed;
    return found;
  }
  const bool secure = hop.protocol == Transport::Tls || hop.protocol == Transport::Wss;
  auto made = dialog_from_request(request.view(), local_tag, status, secure);
  if (!made) return std::nullopt;
  if (auto same = find_dialog(made->id)) return same;
  const std::string kept_call_id = made->id.call_id;
  DialogHandle h = insert_dialog(std::move(*made), hop);
  decisions_.record(kept_call_id, Decision(DecisionReason::DialogCreated));
  // The next-hop check of the new dialog runs here.
  return h;
}

std::optional<DialogHandle> Endpoint::join_dialog(NonInviteServerHandle transaction, bool raise_sequence,
                                                  uint32_t sequence) {
  const NonInviteServer* t = non_invite_servers_.get(transaction.slot());
  if (!t || !t->request) return std::nullopt;
  const RawMessage request = *t->request;
  const Hop hop = t->hop;
  auto to = request.to_header();
  if (!to) return std::nullopt;
  auto tag = to->tag();
  if (!tag) return std::nullopt;
  const std::string local(tag->view());
  auto dialog = uas_dialog(request, local, StatusCode(200), hop);
  if (dialog && raise_sequence)
    if (Dialog* d = dialog_mut(*dialog); d && (!d->local_seq || *d->local_seq < sequence)) d->local_seq = sequence;
  return dialog;
}

std::optional<DialogHandle> Endpoint::accept_dialog(NonInviteServerHandle transaction) {
  const NonInviteServer* t = non_invite_servers_.get(transaction.slot());
  if (!t || !t->request) return std::nullopt;
  const RawMessage request = *t->request;
  const Hop hop = t->hop;
  auto to = request.to_header();
  // A request already inside a dialog makes none.
  if (!to || to->tag()) return std::nullopt;
  const std::string tag = local_tag_for(transaction);
  return uas_dialog(request, tag, StatusCode(200), hop);
}

}  // namespace tovrek::core
