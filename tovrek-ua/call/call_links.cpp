// A call's INVITE, its dialog and its consultation link, kept beside
// reverse indexes so that a call's end finds its siblings and its
// consultation legs, and a Replaces finds the call it names, without going
// through every call; and what the transfer usage reads of a call.
#include <algorithm>
#include <string>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

// Takes the call out of the key's list, keeping the order of the rest, and erases the key with its
// last call, so a key that is found has at least one. An unknown key or call changes nothing.
template <class K>
void drop_member(Table<K, std::vector<CallHandle>>& index, const K& key, CallHandle call) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::erase(found->second, call);
  if (found->second.empty()) index.erase(found);
}

// Appends the call unless the list has it already, so filing twice leaves one entry and the lists
// stay in filing order.
template <class K>
void add_member(Table<K, std::vector<CallHandle>>& index, const K& key, CallHandle call) {
  std::vector<CallHandle>& members = index[key];
  if (std::find(members.begin(), members.end(), call) == members.end()) members.push_back(call);
}

// Call-ID, local tag and remote tag, each led by its length, so that no two
// triples share a key.
std::string identity_key(std::string_view call_id, std::string_view local_tag, std::string_view remote_tag) {
  // "ab", "c", "d" gives "2:ab1:c1:d" and "a", "bc", "d" gives "1:a2:bc1:d"; simply joined, both
  // would be "abcd".
  std::string key;
  key.reserve(call_id.size() + local_tag.size() + remote_tag.size() + 16);
  for (std::string_view part : {call_id, local_tag, remote_tag}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

}  // namespace

// Stores the dialog in the call's record and refiles the call under that dialog's identity.
// Writing the record's field directly would leave calls_of_dialog_identity searching under the old
// key.
void CallUsage::set_call_dialog(UsageContext& ctx, CallHandle call, std::optional<core::DialogHandle> dialog) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return;
  found->second.signalling.dialog = dialog;
  // The old entry is found by the key saved when it was filed, as the endpoint may no longer know
  // the old dialog. The saved key goes after drop_member has read it, and must go, because the
  // emplace below would not replace it.
  if (auto filed = state_->dialog_identity_keys.find(call); filed != state_->dialog_identity_keys.end()) {
    drop_member(state_->dialog_identities, filed->second, call);
    state_->dialog_identity_keys.erase(filed);
  }
  if (!dialog) return;
  // A dialog's identity never changes; one without a remote tag, or gone
  // already, is never named.
  std::optional<core::DialogIdentity> identity = ctx.endpoint().dialog_identity(*dialog);
  // The record keeps the dialog even when the call is not filed under an identity.
  if (!identity || !identity->remote_tag) return;
  std::string key = identity_key(identity->call_id, identity->local_tag, *identity->remote_tag);
  // The index copies the key here, before the next line moves it away.
  add_member(state_->dialog_identities, key, call);
  state_->dialog_identity_keys.emplace(call, std::move(key));
}

// The index only proposes calls; each is then checked against the identity the endpoint gives for
// its present dialog, so a call whose dialog is gone is left out. Tags are as this end sees them,
// local before remote.
std::vector<CallHandle> CallUsage::calls_of_dialog_identity(const core::Endpoint& endpoint, std::string_view call_id,
                                                            std::string_view local_tag,
                                                            std::string_view remote_tag) const {
  std::vector<CallHandle> out;
  auto filed = state_->dialog_identities.find(identity_key(call_id, local_tag, remote_tag));
  if (filed == state_->dialog_identities.end()) return out;
  for (CallHandle id : filed->second) {
    auto record = state_->calls.find(id);
    if (record == state_->calls.end() || !record->second.signalling.dialog) continue;
    std::optional<core::DialogIdentity> d = endpoint.dialog_identity(*record->second.signalling.dialog);
    if (!d || d->call_id != call_id || d->local_tag != local_tag || !d->remote_tag || *d->remote_tag != remote_tag)
      continue;
    out.push_back(id);
  }
  return out;
}

// Must run while the call's record still exists, since the INVITE transactions to unfile are read
// from it. The invite_members and linked_by entries are not touched here; passing none to
// set_call_invite and set_consultation drops those.
void CallUsage::unfile_call(CallHandle call) {
  auto found = state_->calls.find(call);
  if (found != state_->calls.end()) {
    for (const std::optional<core::InviteServerHandle>& invite :
         {found->second.signalling.invite_transaction, found->second.signalling.last_invite_2xx}) {
      if (!invite) continue;
      auto entry = state_->server_invite_calls.find(core::TransactionId(*invite));
      // An entry that names another call under the same transaction stays.
      if (entry != state_->server_invite_calls.end() && entry->second == call) state_->server_invite_calls.erase(entry);
    }
  }
  if (auto filed = state_->dialog_identity_keys.find(call); filed != state_->dialog_identity_keys.end()) {
    drop_member(state_->dialog_identities, filed->second, call);
    state_->dialog_identity_keys.erase(filed);
  }
}

// Several calls can share one placed INVITE, so the call moves between lists of members; none
// takes it out of its list.
void CallUsage::set_call_invite(CallHandle call, std::optional<core::InviteClientHandle> invite) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return;
  std::optional<core::InviteClientHandle>& current = found->second.signalling.invite_client_transaction;
  // Runs before the handle is overwritten, as the old handle is the key to the old list.
  if (current) drop_member(state_->invite_members, core::TransactionId(*current), call);
  current = invite;
  if (invite) add_member(state_->invite_members, core::TransactionId(*invite), call);
}

std::optional<CallState> CallUsage::call_state_of(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.state;
}

std::string CallUsage::call_local_address(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found == state_->calls.end() ? std::string() : found->second.addressing.local_address;
}

// None stands both for a missing leg and for one without a link.
std::optional<CallHandle> CallUsage::consultation_of(CallHandle leg) const {
  auto found = state_->calls.find(leg);
  if (found == state_->calls.end()) return std::nullopt;
  return found->second.links.consultation;
}

// Keeps the leg's link and the reverse list in step: a leg 7 moved from call 3 to call 5 leaves
// the list of 3, which is erased if 7 was alone there, and joins the list of 5.
void CallUsage::set_consultation(CallHandle leg, std::optional<CallHandle> call) {
  auto found = state_->calls.find(leg);
  if (found == state_->calls.end()) return;
  std::optional<CallHandle>& link = found->second.links.consultation;
  if (link) drop_member(state_->linked_by, *link, leg);
  link = call;
  if (call) add_member(state_->linked_by, *call, leg);
}

// Returns a copy, so the caller can end or refile these calls while going through it.
std::vector<CallHandle> CallUsage::invite_calls_of(core::InviteClientHandle invite) const {
  auto found = state_->invite_members.find(core::TransactionId(invite));
  if (found == state_->invite_members.end()) return {};
  return found->second;
}

}  // namespace tovrek::ua
