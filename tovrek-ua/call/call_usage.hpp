#pragma once
// The call usage: every call this end placed or received, the requests and
// sends that belong to them, and their timers. Its state is its own; other
// usages read calls only through the const members below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/dtmf_info.hpp"
#include "tovrek-ua/agent/error.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

class Agent;
enum class CallRequestKind : uint8_t;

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
  // The far end's description as the call last read it, for the events
  // that carry it; none before one read or for no such call.
  core::sdp::SharedDescription remote_description(CallHandle call) const;
  // The call in the endpoint dialog of `slot`.
  std::optional<CallHandle> call_of_dialog(core::SlotHandle slot) const;
  uint32_t cseq(CallHandle call) const;  // (0)
  // Whether the call's local address has to move with a new network path:
  // a confirmed dialog, or an earlier one the lifecycle flagged.
  bool follows_address_change(CallHandle call) const;

  // --- DTMF by INFO ------------------------------------------------------
  // Keys sent one INFO at a time, each after the previous one's 2xx; a
  // duration of 0 is 100 ms. A refusal queues none of the keys.
  Result<void, Error> send_dtmf(UsageContext& ctx, CallHandle call, std::string_view keys, bool plain,
                                uint32_t duration_ms, Instant now);
  // The final outcome of a call's INFO: DtmfSent, then the next key after a
  // 2xx; any other status drops the keys left.
  void on_dtmf_info_response(UsageContext& ctx, core::TransactionId transaction, CallHandle call,
                             core::StatusCode status, Instant now);
  // The pump's DTMF stage: a DTMF INFO received in a call's dialog.
  Passed dtmf_info_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // Reads a received DTMF INFO's body by its Content-Type value.
  static Result<DtmfInfo, DtmfBodyError> on_dtmf_info(std::string_view content_type, std::string_view body);

  // Files a call's other request under its transaction, with the account
  // that answers its challenges.
  void track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind);

  // For tests and the load bench, which include the records: the tables
  // themselves.
  const State& tables() const { return *state_; }
  State& tables() { return *state_; }

 private:
  // The agent's call members, until they move here.
  friend class Agent;
  friend class TransferUsage;
  State& state() { return *state_; }
  const State& state() const { return *state_; }

  Result<void, Error> send_dtmf_info(UsageContext& ctx, CallHandle call, DtmfKey key, Instant now);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
