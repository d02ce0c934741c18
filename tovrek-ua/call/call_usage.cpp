/*
 * Creates and owns the state behind the call usage and can replace its tables with empty ones that
 * hash with given keys. Replacing drops whatever the tables held, so it belongs before the first
 * call is filed.
 */
#include "tovrek-ua/call/call_usage.hpp"

#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {

CallUsage::CallUsage() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is a complete type, as the unique_ptr needs that to delete it.
CallUsage::~CallUsage() = default;
CallUsage::CallUsage(CallUsage&&) noexcept = default;
// A moved-from object has no state left, so it may only be destroyed or assigned to.
CallUsage& CallUsage::operator=(CallUsage&&) noexcept = default;

void CallUsage::rekey(const KeyedHash& calls, const KeyedHash& dtmf_queues, const KeyedHash& invite_transactions,
                      const KeyedHash& call_requests, const KeyedHash& session_changes,
                      const KeyedHash& info_transactions, const KeyedHash& dialogs, const KeyedHash& provisionals,
                      const KeyedHash& held_answers, const KeyedHash& early_dialogs,
                      const KeyedHash& replaced_dialogs, const KeyedHash& answered_invites,
                      const KeyedHash& held_invite_challenges, const KeyedHash& held_request_challenges,
                      const KeyedHash& request_accounts, const KeyedHash& invite_members,
                      const KeyedHash& linked_by) {
  State& s = *state_;
  // A standard hash table cannot change its hasher in place, so each one is replaced by a new
  // table with no bucket count requested.
  s.calls = decltype(s.calls)(0, calls);
  s.dtmf_queues = decltype(s.dtmf_queues)(0, dtmf_queues);
  s.invite_transactions = decltype(s.invite_transactions)(0, invite_transactions);
  s.call_requests = decltype(s.call_requests)(0, call_requests);
  s.session_changes = decltype(s.session_changes)(0, session_changes);
  s.info_transactions = decltype(s.info_transactions)(0, info_transactions);
  s.dialogs = decltype(s.dialogs)(0, dialogs);
  s.provisionals = decltype(s.provisionals)(0, provisionals);
  s.held_answers = decltype(s.held_answers)(0, held_answers);
  s.early_dialogs = decltype(s.early_dialogs)(0, early_dialogs);
  s.replaced_dialogs = decltype(s.replaced_dialogs)(0, replaced_dialogs);
  s.answered_invites = decltype(s.answered_invites)(0, answered_invites);
  s.held_invite_challenges = decltype(s.held_invite_challenges)(0, held_invite_challenges);
  s.held_request_challenges = decltype(s.held_request_challenges)(0, held_request_challenges);
  s.request_accounts = decltype(s.request_accounts)(0, request_accounts);
  s.invite_members = decltype(s.invite_members)(0, invite_members);
  s.linked_by = decltype(s.linked_by)(0, linked_by);
  // These three have no key of their own and share the one for dialogs. A table added to State
  // keeps its default hasher until it gets a line here.
  s.server_invite_calls = decltype(s.server_invite_calls)(0, dialogs);
  s.dialog_identities = decltype(s.dialog_identities)(0, dialogs);
  s.dialog_identity_keys = decltype(s.dialog_identity_keys)(0, dialogs);
}

}  // namespace tovrek::ua
