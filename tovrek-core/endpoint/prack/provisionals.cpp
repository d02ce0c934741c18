/*
 * Keeps the record table and its two indexes in step: inserting appends the handle to the lists,
 * removing takes it out again. Removal finds the lists through the record's own dialog and invite,
 * so neither may change while the record is in the table.
 */
#include "tovrek-core/endpoint/prack/provisionals.hpp"

#include <algorithm>

namespace tovrek::core {
namespace {

template <class Key>
void unlist(std::map<Key, std::vector<SlotHandle>>& index, const Key& key, SlotHandle h) {
  auto it = index.find(key);
  if (it == index.end()) return;
  std::erase(it->second, h);
  // Drops emptied lists, so a key remains only while it has records.
  if (it->second.empty()) index.erase(it);
}

template <class Key>
std::vector<SlotHandle> listed(const std::map<Key, std::vector<SlotHandle>>& index, const Key& key) {
  auto it = index.find(key);
  return it == index.end() ? std::vector<SlotHandle>{} : it->second;
}

}  // namespace

SlotHandle ReliableProvisionals::insert(ReliableProvisionalRecord record) {
  // Both keys are copied out before the record is moved into its slot.
  const DialogHandle dialog = record.dialog;
  const std::optional<InviteServerHandle> invite = record.sent() ? record.invite : std::nullopt;
  SlotHandle h = slots_.insert(std::move(record));
  by_dialog_[dialog].push_back(h);
  if (invite) by_invite_[*invite].push_back(h);
  return h;
}

std::optional<ReliableProvisionalRecord> ReliableProvisionals::remove(SlotHandle h) {
  auto record = slots_.remove(h);
  if (!record) return std::nullopt;
  unlist(by_dialog_, record->dialog, h);
  if (record->invite) unlist(by_invite_, *record->invite, h);
  return record;
}

std::vector<SlotHandle> ReliableProvisionals::of_invite(InviteServerHandle invite) const {
  return listed(by_invite_, invite);
}

std::vector<SlotHandle> ReliableProvisionals::of_dialog(DialogHandle dialog) const {
  return listed(by_dialog_, dialog);
}

bool ReliableProvisionals::unacknowledged(InviteServerHandle invite) const {
  auto it = by_invite_.find(invite);
  if (it == by_invite_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](SlotHandle h) {
    const ReliableProvisionalRecord* r = slots_.get(h);
    // final_sent plays no part: a record without its PRACK counts even after the INVITE's final
    // response.
    return r && r->sent() && !r->acknowledged;
  });
}

}  // namespace tovrek::core
