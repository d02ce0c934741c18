#pragma once
// The call usage: every call this end placed or received, the requests and
// sends that belong to them, and their timers. Its state is its own; other
// usages read calls only through the const members below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

class Agent;

class CallUsage {
 public:
  struct State;

  CallUsage();
  ~CallUsage();
  CallUsage(CallUsage&&) noexcept;
  CallUsage& operator=(CallUsage&&) noexcept;

  // Rebuilds the tables under the keys the agent drew at their places: the
  // two tables, then the fifteen indexes in the order the agent draws them.
  // The indexes filed later share the key of `dialogs`, as the agent's own
  // later tables do.
  void rekey(const KeyedHash& calls, const KeyedHash& dtmf_queues, const KeyedHash& invite_transactions,
             const KeyedHash& call_requests, const KeyedHash& session_changes, const KeyedHash& info_transactions,
             const KeyedHash& dialogs, const KeyedHash& provisionals, const KeyedHash& held_answers,
             const KeyedHash& early_dialogs, const KeyedHash& replaced_dialogs, const KeyedHash& answered_invites,
             const KeyedHash& held_invite_challenges, const KeyedHash& held_request_challenges,
             const KeyedHash& request_accounts, const KeyedHash& invite_members, const KeyedHash& linked_by);

  // --- What other usages and the host read of a call -----------------------
  // A missing call answers the fixed value each names.
  bool contains(CallHandle call) const;
  size_t size() const;
  // Every call, in ascending order.
  std::vector<CallHandle> call_ids() const;
  uint8_t call_state(CallHandle call) const;  // (255)
  std::optional<core::DialogHandle> call_dialog(CallHandle call) const;
  // The call's own account; none for a call addressed to no account.
  std::optional<AccountId> call_account(CallHandle call) const;
  uint8_t call_is_incoming(CallHandle call) const;  // 0 placed, 1 received (2)
  std::optional<CallIdentity> call_identity(CallHandle call) const;
  bool placed(CallHandle call) const;  // (false)
  // Where a received call's INVITE came from, or where a placed one went.
  std::optional<SocketAddress> peer_address(CallHandle call) const;
  // The call in the endpoint dialog of `slot`.
  std::optional<CallHandle> call_of_dialog(core::SlotHandle slot) const;
  uint32_t cseq(CallHandle call) const;  // (0)
  // Whether the call's local address has to move with a new network path:
  // a confirmed dialog, or an earlier one the lifecycle flagged.
  bool follows_address_change(CallHandle call) const;

  // For tests and the load bench, which include the records: the tables
  // themselves.
  const State& tables() const { return *state_; }
  State& tables() { return *state_; }

 private:
  // The agent's call members, until they move here.
  friend class Agent;
  State& state() { return *state_; }
  const State& state() const { return *state_; }

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
