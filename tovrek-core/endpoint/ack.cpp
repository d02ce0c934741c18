// The ACK of a 2xx to an INVITE (RFC 3261 section 13.2.2.4): a request of its
// own, built from the dialog and the INVITE with a new branch, sent straight
// to the dialog's next hop with no transaction, and kept so that a repeated
// 2xx is answered with the very same bytes.
#include <fmt/format.h>

#include "tovrek-core/endpoint/dialog_request.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

std::string to_string(const AckError& error) {
  switch (error.kind) {
    case AckError::Kind::NoSuchDialog: return "no such dialog";
    case AckError::Kind::NotOurCall: return "this end did not place the call";
    case AckError::Kind::NotAnswered: return "nothing to acknowledge yet";
    case AckError::Kind::AlreadyAcknowledged: return "already acknowledged";
    case AckError::Kind::Build: break;
  }
  return fmt::format("cannot build the ACK: {}", to_string(error.build));
}

Result<void, AckError> Endpoint::acknowledge(DialogHandle dialog, SharedBytes body, Instant now) {
  set_now(now);
  DialogEntry* entry = dialogs_.entry(dialog);
  const ForkRef* ref = entry ? std::get_if<ForkRef>(&entry->dialog) : nullptr;
  if (!ref) return make_unexpected(AckError::of(AckError::Kind::NotOurCall));
  if (!entry->next_hop) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  DialogSet* set = dialog_sets_.get(ref->set);
  const Dialog* fork = set ? set->fork(ref->id) : nullptr;
  if (!fork) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  if (fork->ack) return make_unexpected(AckError::of(AckError::Kind::AlreadyAcknowledged));
  auto parts = fork->ack_for(set->request.view());
  if (!parts) return make_unexpected(AckError::of(AckError::Kind::NotAnswered));
  const DialogId id = ref->id;
  const DialogSetHandle set_handle = ref->set;
  auto built = write_in_dialog(*this, *parts, *entry->next_hop, nullptr, std::move(body));
  if (!built) return make_unexpected(AckError::build_failed(built.error()));
  // Writing may have asked for a stream; look the records up again.
  if (DialogSet* s = dialog_sets_.get(set_handle)) (void)s->store_ack(id, built->message);
  if (DialogEntry* e = dialogs_.entry(dialog)) e->ack_hop = built->hop;
  queue_message(std::move(built->message), built->hop);
  return {};
}

Result<void, AckError> Endpoint::acknowledge_invite(InviteClientHandle invite, SharedBytes body, Instant now) {
  set_now(now);
  const PlacedInvite* placed = placed_invites_.find(invite);
  if (!placed) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  if (!placed->answered) return make_unexpected(AckError::of(AckError::Kind::NotAnswered));
  if (placed->ack && placed->ack_hop) return make_unexpected(AckError::of(AckError::Kind::AlreadyAcknowledged));
  const DialogEntry* entry = dialogs_.entry(placed->dialog);
  if (!entry || !entry->next_hop) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  const Dialog* d = dialog(placed->dialog);
  if (!d) return make_unexpected(AckError::of(AckError::Kind::NoSuchDialog));
  auto parts = d->ack_for(placed->reinvite.view());
  if (!parts) return make_unexpected(AckError::of(AckError::Kind::NotAnswered));
  auto built = write_in_dialog(*this, *parts, *entry->next_hop, nullptr, std::move(body));
  if (!built) return make_unexpected(AckError::build_failed(built.error()));
  placed_invites_.store_ack(invite, built->message, built->hop);
  queue_message(std::move(built->message), built->hop);
  return {};
}

}  // namespace tovrek::core
