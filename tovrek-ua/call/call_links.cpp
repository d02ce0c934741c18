// A call's INVITE and its links to other calls, kept beside reverse
// indexes so that a call's end finds its siblings and the calls linked to
// it without going through every call.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

template <class K>
void drop_member(Table<K, std::vector<CallHandle>>& index, const K& key, CallHandle call) {
  auto found = index.find(key);
  if (found == index.end()) return;
  std::erase(found->second, call);
  if (found->second.empty()) index.erase(found);
}

template <class K>
void add_member(Table<K, std::vector<CallHandle>>& index, const K& key, CallHandle call) {
  std::vector<CallHandle>& members = index[key];
  if (std::find(members.begin(), members.end(), call) == members.end()) members.push_back(call);
}

}  // namespace

void Agent::set_call_invite(CallHandle call, std::optional<core::InviteClientHandle> invite) {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end()) return;
  std::optional<core::InviteClientHandle>& current = found->second.invite_client_transaction;
  if (current) drop_member(indexes_.invite_members, core::TransactionId(*current), call);
  current = invite;
  if (invite) add_member(indexes_.invite_members, core::TransactionId(*invite), call);
}

void Agent::set_call_link(CallHandle call, bool consultation, std::optional<CallHandle> target) {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end()) return;
  std::optional<CallHandle>& link = consultation ? found->second.consultation : found->second.transfer;
  if (link) {
    // The other link may still name the same call.
    const std::optional<CallHandle>& other = consultation ? found->second.transfer : found->second.consultation;
    if (other != link) drop_member(indexes_.linked_by, *link, call);
  }
  link = target;
  if (target) add_member(indexes_.linked_by, *target, call);
}

std::vector<CallHandle> Agent::invite_calls_of(core::InviteClientHandle invite) const {
  auto found = indexes_.invite_members.find(core::TransactionId(invite));
  if (found == indexes_.invite_members.end()) return {};
  return found->second;
}

}  // namespace tovrek::ua
