// Requests this end sends inside an existing dialog: BYE, re-INVITE, and any
// other method (UPDATE, INFO, NOTIFY, REFER, PRACK, a refreshing SUBSCRIBE).
// The dialog gives Request-URI, Route, From, To, Call-ID and the next local
// CSeq; the request writer adds the rest; a new client transaction carries
// the request on the dialog's next hop, never on a transport chosen here.
#include "tovrek-core/endpoint/dialog_request.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

// Sends any request but INVITE, which needs the other kind of client transaction and goes through
// send_reinvite. The steps build on each other: the dialog supplies its parts, the message is
// written, a transaction is made from it, and only then is anything queued, so an error return
// leaves nothing to send.
Result<NonInviteClientHandle, SendError> Endpoint::send_in_dialog(DialogHandle dialog,
                                                                  const DialogRequestTemplate& tmpl, Instant now) {
  set_now(now);
  if (tmpl.method == Method::Tag::Invite) return make_unexpected(SendError::wrong_method());
  const DialogEntry* entry = dialogs_.entry(dialog);
  if (!entry || !entry->next_hop) return make_unexpected(SendError::no_such_dialog());
  // Held by value, so the hop stays usable whatever the later calls do to the dialog's entry.
  const Hop next_hop = *entry->next_hop;
  Dialog* d = dialog_mut(dialog);
  if (!d) return make_unexpected(SendError::no_such_dialog());
  auto parts = d->next_request(tmpl.method);
  if (!parts) return make_unexpected(SendError::dialog_refused(parts.error()));
  auto built = write_in_dialog(*this, *parts, next_hop, &tmpl);
  if (!built) return make_unexpected(built.error());
  auto made = non_invite_client_new(non_invite_clients_, client_index_, built->message, built->hop, config_.timers, now);
  if (!made) return make_unexpected(SendError::not_keyable(made.error()));
  queue_message(std::move(made->request), built->hop);
  NonInviteClientHandle handle{made->handle.index, made->handle.generation};
  // Ties the new transaction to its dialog, which the handle alone does not name.
  link_dialog(TransactionId(handle), dialog);
  return handle;
}

// The dialog ends only once the BYE has been queued; if sending fails, the error is returned and
// the dialog's state is left as it was.
Result<NonInviteClientHandle, SendError> Endpoint::send_bye(DialogHandle dialog, const DialogRequestTemplate& tmpl,
                                                            Instant now) {
  set_now(now);
  if (tmpl.method != Method::Tag::Bye) return make_unexpected(SendError::wrong_method());
  auto sent = send_in_dialog(dialog, tmpl, now);
  if (!sent) return sent;
  // The BYE runs on by itself; its answer no longer touches the dialog.
  if (Dialog* d = dialog_mut(dialog)) d->state = DialogState::Terminated;
  finish_dialog(dialog, DialogEnd::LocalBye);
  return sent;
}

// Looks in three places: a re-INVITE sent by this end, one received and still pending, and last
// the INVITE that created the dialog. A finished re-INVITE of ours (final response seen without a
// 2xx, or 2xx with its ACK stored) gives false in the first check, so the other two still decide.
bool Endpoint::invite_in_progress(DialogHandle dialog) const {
  if (placed_invites_.in_progress(dialog).value_or(false)) return true;
  if (pending_reinvite(dialog)) return true;
  const DialogEntry* entry = dialogs_.entry(dialog);
  const ForkRef* ref = entry ? std::get_if<ForkRef>(&entry->dialog) : nullptr;
  if (!ref) return false;
  const DialogSet* set = dialog_sets_.get(ref->set);
  // Once the creating INVITE's transaction has ended or is gone, it no longer blocks a re-INVITE.
  if (!set || set->transaction_ended || !invite_clients_.get(set->invite.slot())) return false;
  const Dialog* fork = set->fork(ref->id);
  // Until the fork exists and has its ACK, the creating INVITE counts as unfinished.
  return !fork || !fork->ack;
}

Result<InviteClientHandle, SendError> Endpoint::send_reinvite(DialogHandle dialog, const DialogRequestTemplate& tmpl,
                                                              Instant now) {
  set_now(now);
  if (!tmpl.contact_value) return make_unexpected(SendError::missing_field("Contact"));
  const DialogEntry* entry = dialogs_.entry(dialog);
  if (!entry || !entry->next_hop) return make_unexpected(SendError::no_such_dialog());
  const Hop next_hop = *entry->next_hop;
  // Asked before next_request, so a refusal here does not touch the dialog.
  if (invite_in_progress(dialog)) return make_unexpected(SendError::invite_in_progress());
  Dialog* d = dialog_mut(dialog);
  if (!d) return make_unexpected(SendError::no_such_dialog());
  auto parts = d->next_request(Method::Tag::Invite);
  if (!parts) return make_unexpected(SendError::dialog_refused(parts.error()));
  auto built = write_in_dialog(*this, *parts, next_hop, &tmpl);
  if (!built) return make_unexpected(built.error());
  auto made = invite_client_new(invite_clients_, client_index_, built->message, built->hop, config_.timers, now);
  if (!made) return make_unexpected(SendError::not_keyable(made.error()));
  InviteClientHandle handle{made->handle.index, made->handle.generation};
  // From here on invite_in_progress finds this re-INVITE, so a second one is refused until this
  // one is settled.
  placed_invites_.insert(handle, dialog, built->message);
  queue_message(std::move(made->request), built->hop);
  link_dialog(TransactionId(handle), dialog);
  return handle;
}

}  // namespace tovrek::core
