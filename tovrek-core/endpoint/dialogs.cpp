/*
 * Keeps the dialogs that one INVITE can create and resolves handles to them. dialog_from_response
 * applies a response to its set, ending, updating or adding forks by status, To tag and the set's
 * flags. DialogSets stores the sets in slots, indexes them by INVITE and counts the marked ones in
 * held_open_, so a mark has to change through set_mark and clear_mark for the count to hold.
 * Dialogs finds either a dialog its entry owns or a fork inside a set.
 */
#include "tovrek-core/endpoint/dialogs.hpp"

#include "tovrek-core/endpoint/dialog_fields.hpp"

namespace tovrek::core {

// --- Dialog sets -------------------------------------------------------------

Dialog* DialogSet::fork(const DialogId& id) {
  for (Dialog& d : forks)
    if (d.id == id) return &d;
  return nullptr;
}

// The cast only shares the search, which changes nothing in the set.
const Dialog* DialogSet::fork(const DialogId& id) const { return const_cast<DialogSet*>(this)->fork(id); }

// The id has to match a fork in full, remote tag included; a later ACK for the same fork replaces
// the stored one.
Result<void, DialogError> DialogSet::store_ack(const DialogId& id, RawMessage ack) {
  Dialog* d = fork(id);
  if (!d) return make_unexpected(DialogError::of(DialogError::Kind::NoSuchDialog));
  d->ack = std::move(ack);
  return {};
}

Result<SetUpdate, DialogError> dialog_from_response(DialogSet& set, const RawMessageView& response, bool may_create) {
  using K = SetUpdate::Kind;
  auto status = response.status();
  if (!status) return make_unexpected(DialogError::of(DialogError::Kind::WrongKind));
  if (set.transaction_ended) return SetUpdate{K::Nothing, {}};
  uint16_t code = status->code();
  // A 100 creates nothing, and a 180 after a final response is dropped. A 2xx passes even when
  // final_received is set, so a 200 from a further fork is still handled.
  if (code < 200 && (code < 101 || set.final_received)) return SetUpdate{K::Nothing, {}};
  if (code >= 300) {
    // Only the first final response can end the set this way; it terminates the early forks and
    // leaves confirmed ones alone.
    if (set.final_received) return SetUpdate{K::Nothing, {}};
    set.final_received = true;
    for (Dialog& d : set.forks)
      if (d.state == DialogState::Early) d.state = DialogState::Terminated;
    return SetUpdate{K::Ended, {}};
  }
  auto to = dialog_fields::address(response, KnownName::To);
  if (!to) return make_unexpected(to.error());
  // Without a To tag nothing tells this fork from another, so an untagged 180 is ignored and is
  // not an error.
  if (!to->tag()) return SetUpdate{K::Nothing, {}};
  auto id = DialogId::of_response(response);
  if (!id) return make_unexpected(id.error());
  if (Dialog* existing = set.fork(*id)) {
    auto state = existing->on_response(response);
    if (!state) return make_unexpected(state.error());
    return SetUpdate{K::Updated, existing->id};
  }
  // The flag stops new forks only; a known one has already been updated above.
  if (!may_create) return SetUpdate{K::Nothing, {}};
  auto dialog = Dialog::new_uac(set.request.view(), response, set.secure_transport);
  if (!dialog) return make_unexpected(dialog.error());
  // The id is copied first because the dialog is moved into `forks` on the next line.
  DialogId created = dialog->id;
  set.forks.push_back(std::move(*dialog));
  return SetUpdate{K::Created, std::move(created)};
}

DialogSetHandle DialogSets::insert(DialogSet set) {
  InviteClientHandle invite = set.invite;
  if (auto old = find(invite)) {
    // The INVITE's earlier set leaves the index; its forks may still use it.
    if (DialogSet* s = get(*old)) clear_mark(*s);
    by_invite_.erase(invite);
  }
  // A mark that came in with the set would make set_mark return early and leave the new set
  // uncounted.
  set.counting_mark = false;
  auto slot = sets_.insert(std::move(set));
  DialogSetHandle h{slot.index, slot.generation};
  by_invite_.insert_or_assign(invite, h);
  set_mark(*get(h));
  return h;
}

std::optional<DialogSetHandle> DialogSets::find(InviteClientHandle invite) const {
  auto it = by_invite_.find(invite);
  // An index entry whose set no longer resolves counts as absent.
  if (it == by_invite_.end() || !get(it->second)) return std::nullopt;
  return it->second;
}

DialogSet* DialogSets::of_invite(InviteClientHandle invite) {
  auto h = find(invite);
  return h ? get(*h) : nullptr;
}

// Only the index entry goes; the set stays in its slot with its mark.
void DialogSets::unindex(InviteClientHandle invite) { by_invite_.erase(invite); }

std::optional<DialogSet> DialogSets::free(DialogSetHandle h) {
  DialogSet* s = get(h);
  if (!s) return std::nullopt;
  clear_mark(*s);
  auto it = by_invite_.find(s->invite);
  // The index may already name a newer set for the same INVITE, put there by insert, so only an
  // entry that still holds `h` is erased.
  if (it != by_invite_.end() && it->second == h) by_invite_.erase(it);
  return sets_.remove(h.slot());
}

void DialogSets::set_mark(DialogSet& set) {
  // Returning early here keeps a set from being counted twice when it is marked again.
  if (set.counting_mark) return;
  set.counting_mark = true;
  if (held_open_ < UINT64_MAX) held_open_ += 1;
}

void DialogSets::clear_mark(DialogSet& set) {
  if (!set.counting_mark) return;
  set.counting_mark = false;
  if (held_open_ > 0) held_open_ -= 1;
}

// --- Dialog table ------------------------------------------------------------

const Dialog* Dialogs::get(const DialogSets& sets, DialogHandle h) const {
  const DialogEntry* e = slots_.get(h.slot());
  if (!e) return nullptr;
  // An entry holds its dialog outright or names a fork by set handle and id. The fork is looked up
  // on each call, so no pointer into a set is kept, and a missing set or fork gives null.
  if (auto* own = std::get_if<Dialog>(&e->dialog)) return own;
  const ForkRef& ref = std::get<ForkRef>(e->dialog);
  const DialogSet* set = sets.get(ref.set);
  return set ? set->fork(ref.id) : nullptr;
}

Dialog* Dialogs::get_mut(DialogSets& sets, DialogHandle h) {
  return const_cast<Dialog*>(get(static_cast<const DialogSets&>(sets), h));
}

}  // namespace tovrek::core
