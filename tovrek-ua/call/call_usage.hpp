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
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/dtmf_info.hpp"
#include "tovrek-ua/agent/error.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

class Agent;
enum class CallRequestKind : uint8_t;
class RegistrationUsage;
struct CallRecord;
class FieldPresence;
struct CallRequest;
struct RedirectTargets;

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

  // -- dialog setup --
  // A far end's offer waits for this end's answer in a PRACK (false).
  bool call_has_remote_offer(CallHandle call) const;
  bool call_has_local_sdp(CallHandle call) const;
  HeaderList call_app_headers(CallHandle call) const;
  // 1 over TLS or WSS, 0 over UDP, TCP or WS, 2 when no transport tells.
  uint8_t call_signalling_secure(const core::Endpoint& endpoint, const Table<AccountId, AccountConfig>& accounts,
                                 CallHandle call) const;
  // The same for a call not yet placed with `request` from `account`.
  static uint8_t signalling_secure(const core::Endpoint& endpoint, const AccountConfig* account,
                                   const CallRequest& request);
  // The Contact value of the call's next message: a GRUU toward the
  // account's live registrar, else the account's contact; empty without
  // the call.
  std::string call_contact(const Table<AccountId, AccountConfig>& accounts, const RegistrationUsage& registrations,
                           CallHandle call, Instant now) const;
  std::string call_contact(const UsageContext& ctx, CallHandle call, Instant now) const;
  bool account_has_instance_id(const Table<AccountId, AccountConfig>& accounts, CallHandle call) const;
  // Appends ", gruu" to the first Supported of `fields` when the call's
  // account has an instance id.
  void supported_value(const Table<AccountId, AccountConfig>& accounts, CallHandle call,
                       std::vector<std::pair<core::HeaderName, std::string>>& fields) const;
  // A 3xx naming the targets, with a Diversion when a reason is given; the
  // call then ends.
  Result<void, Error> redirect(UsageContext& ctx, CallHandle call, RedirectTargets targets, Instant now);
  // The pump's call stage: a received INVITE, CANCEL, ACK or BYE, and the
  // responses of placed INVITEs and of the calls' other requests.
  Passed on_invite_response(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // The placed call goes on with its INVITE resent with credentials.
  void move_call_invite(UsageContext& ctx, CallHandle call, core::TransactionId invite, core::TransactionId resent);
  // The end-of-pump sweep of challenged INVITEs that were not answered.
  void sweep_held_invites(UsageContext& ctx, Instant now);
  // Refuses the INVITE through its transaction, or files it as an Incoming
  // call and queues IncomingCall.
  void accept_invite(UsageContext& ctx, core::InviteServerHandle transaction, const core::RawMessage& invite,
                     Instant now);
  // An answer refuses a request whose body is not plain SDP.
  std::optional<core::ResponseTemplate> accept_encoding_and_identity(CallHandle call,
                                                                     const core::RawMessage& request) const;
  // Whether the far end takes UPDATE and whether its Contact is a focus.
  void contact_isfocus(CallHandle call, const core::RawMessage& message);
  void contact_isfocus(CallHandle call, const core::RawMessage& message, const FieldPresence& present);
  // A 180, or a 183 with the description; reliably when the INVITE asked
  // for 100rel. The pump runs once before it returns.
  Result<void, Error> ring(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp, Instant now);
  Result<void, Error> ring(UsageContext& ctx, CallHandle call, const core::sdp::SessionDescription& sdp, Instant now);
  // The 200 with the session timer's fields; held back while a reliable
  // provisional with a description waits for its PRACK.
  Result<void, Error> answer(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp, Instant now);
  Result<void, Error> answer(UsageContext& ctx, CallHandle call, const core::sdp::SessionDescription& sdp,
                             Instant now);
  // The received INVITE names 100rel in Require or Supported (false).
  bool call_requires_header(CallHandle call) const;
  // The pump's PRACK and session-change stages.
  Passed prack_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);
  Passed session_change_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // Files a record under the next id no call or referral holds.
  CallHandle insert_call(UsageContext& ctx, CallRecord record);
  // Checks the request, files the call in Calling and sends its INVITE; a
  // refusal leaves no call. The pump runs once before it returns the id.
  Result<CallHandle, Error> send_invite(UsageContext& ctx, AccountId account, CallRequest request, Instant now);

 private:
  // The agent's call members, until they move here.
  friend class Agent;
  friend class TransferUsage;
  State& state() { return *state_; }
  const State& state() const { return *state_; }

  Result<void, Error> send_dtmf_info(UsageContext& ctx, CallHandle call, DtmfKey key, Instant now);

  std::unique_ptr<State> state_;

  // -- dialog setup --
  Passed on_invite_progress(UsageContext& ctx, core::EndpointEvent event, Instant now);
  Passed on_invite_final(UsageContext& ctx, core::EndpointEvent event, Instant now);
  void on_invite_failed(UsageContext& ctx, const core::endpoint_event::Failed& failed, Instant now);
  void answer_invite_challenge(UsageContext& ctx, core::TransactionId invite, Instant now);
  // The call a response of the INVITE belongs to, making a fork sibling
  // for a new dialog; none when no call takes it.
  std::optional<CallHandle> on_fork(UsageContext& ctx, core::InviteClientHandle invite,
                                    std::optional<core::DialogHandle> dialog);
  void on_call_progress(UsageContext& ctx, CallHandle call, core::StatusCode status, const core::RawMessage& response,
                        bool answer_wanted, Instant now);
  // The caller's 2xx: fork bookkeeping, session timer, ACK, CallConfirmed.
  void on_invite_2xx(UsageContext& ctx, CallHandle call, core::DialogHandle dialog, const core::RawMessage& response,
                     Instant now);
  void confirm_dialog_set(UsageContext& ctx, CallHandle call, core::InviteClientHandle group,
                          core::DialogHandle dialog, bool had_offer);
  // The far end's description and focus from a response of the INVITE;
  // true when the response carried a description that read.
  bool take_response_description(UsageContext& ctx, CallHandle call, const core::RawMessage& response, Instant now);
  // The INVITE sent to the next redirect target; false when none went out.
  bool follow_redirect(UsageContext& ctx, CallHandle call, const std::optional<core::RawMessage>& response,
                       Instant now);
  // ring and answer with the text and, when built, the description it was
  // written from; without one the text is read.
  Result<void, Error> ring_with(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp,
                                const core::sdp::SessionDescription* built, Instant now);
  Result<void, Error> answer_with(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp,
                                  const core::sdp::SessionDescription* built, Instant now);
  // After the 200 of a call accepted with Replaces: the replaced call ends.
  void on_replaced(UsageContext& ctx, CallHandle call, Instant now);
  // A call that is gone waits as a far end's would.
  Duration glare_delay(UsageContext& ctx, CallHandle call);
  // Resends a challenged session change with the account's credentials.
  void answer_call_challenge(UsageContext& ctx, CallHandle call, core::TransactionId transaction, Instant now);
  // Writes and sends an INVITE of the call from its request and record.
  Result<void, Error> build_invite(UsageContext& ctx, AccountId account, const CallRequest& request, CallHandle call,
                                   Instant now);
};

}  // namespace tovrek::ua
