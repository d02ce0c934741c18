#pragma once
// The call usage: every call this end placed or received, the requests and
// sends that belong to them, and their timers. Its state is its own; other
// usages read calls only through the const members below. The class holds
// the records, their indexes and the core flow of a call; its other
// concerns are views of their own over the same tables, handed out below.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/call/call_dialog_requests.hpp"
#include "tovrek-ua/call/call_placing.hpp"
#include "tovrek-ua/call/caller_verdicts.hpp"
#include "tovrek-ua/call/deferred_send.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/call/session_change_route.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/timers/session_timer.hpp"

namespace tovrek::ua {

class Agent;
class CallDtmf;
class CallRedirects;
class SessionRefresh;
class CallFocus;
class CallReoffers;
class CallSessionChanges;
enum class CallRequestKind : uint8_t;
class RegistrationUsage;
struct CallRecord;
struct CallRequest;
struct CallerVerification;
struct IdentityHeader;
struct WallClock;

class CallUsage : public CallPlacing, public CallDialogRequests, public CallerVerdicts {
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
  std::optional<core::DialogHandle> call_dialog(CallHandle call) const;
  // The call's own account; none for a call addressed to no account.
  std::optional<AccountId> call_account(CallHandle call) const;
  // The account the call's record is filed under (the default one for a
  // call addressed to no account) and whether this end placed it; none
  // without the call.
  struct CallOrigin {
    AccountId account = 0;
    bool placed = false;
  };
  std::optional<CallOrigin> call_origin(CallHandle call) const;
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

  // --- The concerns kept in classes of their own --------------------------
  // Views over these tables, built for one step and never kept; each is
  // defined in its own header, which the caller includes.
  CallDtmf dtmf();                   // DTMF by INFO (call_dtmf.hpp)
  CallRedirects redirects();         // 3xx sent and followed (call_redirects.hpp)
  SessionRefresh session_refresh();  // session timers (timers/session_refresh.hpp)
  CallFocus focus();                 // conference focus (call_focus.hpp)
  CallReoffers reoffers();           // this end's own offers (call_reoffers.hpp)
  // The far end's offers in a call's dialog (call_session_changes.hpp).
  CallSessionChanges session_changes();

  // Files a call's other request under its transaction, with the account
  // that answers its challenges.
  void track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind);

  // For tests and the load bench, which include the records: the tables
  // themselves.
  const State& tables() const { return *state_; }
  State& tables() { return *state_; }

  // -- dialog setup --
  bool call_has_local_sdp(CallHandle call) const;
  HeaderList call_app_headers(CallHandle call) const;
  // 1 over TLS or WSS, 0 over UDP, TCP or WS, 2 when no transport tells.
  uint8_t call_signalling_secure(const core::Endpoint& endpoint, const Table<AccountId, AccountConfig>& accounts,
                                 CallHandle call) const;
  // The same for a call not yet placed with `request` from `account`.
  static uint8_t signalling_secure(const core::Endpoint& endpoint, const AccountConfig* account,
                                   const CallRequest& request);
  // The same for an INVITE that goes on `transport` to `destination`, or to
  // the account's server without one.
  static uint8_t route_secure(const core::Endpoint& endpoint, const AccountConfig* account,
                              core::TransportId transport, const std::optional<SocketAddress>& destination);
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
  // The pump's PRACK and session-change stages.
  Passed prack_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);
  Passed session_change_stage(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // Files a record under the next id no call or referral holds.
  CallHandle insert_call(UsageContext& ctx, CallRecord record);
  // The placing behind CallCommands::send_invite, which the call a REFER
  // asks for takes too. The pump runs once before it returns the id.
  Result<CallHandle, Error> send_invite(UsageContext& ctx, AccountId account, CallRequest&& request, Instant now);

  // -- requests and endings --
  // Whether a request in `dialog` belongs to one of the calls' dialogs.
  bool match_in_dialog(std::optional<core::DialogHandle> dialog) const;
  // True when the description read and the call took it.
  bool apply_remote_sdp(UsageContext& ctx, CallHandle call, core::SharedBytes sdp, Instant now);
  // The verification's verdict written on the received call's identity.
  std::optional<CallIdentity> note_caller_verification(CallHandle call, const CallerVerification& verdict);
  // The INVITE answered with `status` and `reason`, and the call refused.
  void refuse_unverified_call(UsageContext& ctx, CallHandle call, core::StatusCode status, const std::string& reason,
                              Instant now);

  // The call's INVITE, its dialog and its links, with the reverse indexes.
  void set_call_invite(CallHandle call, std::optional<core::InviteClientHandle> invite);
  void set_call_dialog(UsageContext& ctx, CallHandle call, std::optional<core::DialogHandle> dialog);
  // The calls whose dialog has that Call-ID, local tag and remote tag,
  // each compared byte for byte; stale dialogs name none.
  std::vector<CallHandle> calls_of_dialog_identity(const core::Endpoint& endpoint, std::string_view call_id,
                                                   std::string_view local_tag, std::string_view remote_tag) const;
  // Takes a call out of the indexes kept by its dialog and its INVITE
  // server transactions, before its record goes.
  void unfile_call(CallHandle call);
  // The calls sharing a placed INVITE, oldest first.
  std::vector<CallHandle> invite_calls_of(core::InviteClientHandle invite) const;

  // The far end's CANCEL, ACK and BYE of a received call's INVITE or dialog.
  void on_incoming_cancel(UsageContext& ctx, core::InviteServerHandle transaction, const core::RawMessage& cancel,
                          Instant now);
  void on_incoming_ack(UsageContext& ctx, core::DialogHandle dialog, const core::RawMessage& ack, Instant now);
  void on_incoming_bye(UsageContext& ctx, core::NonInviteServerHandle transaction, core::DialogHandle dialog,
                       const core::RawMessage& bye, Instant now);

  // The outcomes and ends of a call's transactions and of its dialog.
  Passed on_call_transactions(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // The sweep of a call's challenged requests nobody answered.
  void sweep_held_in_dialog_requests(UsageContext& ctx, Instant now);

  // A final response with `fields` to a received call not yet answered;
  // the call then ends.
  Result<void, Error> respond_invite(UsageContext& ctx, CallHandle call, core::StatusCode status,
                                     const HeaderList& fields, Instant now);
  // The one place a call ends: CallEnded is queued and the record goes.
  void end_call(UsageContext& ctx, CallHandle call, CallEndReason reason, std::optional<core::StatusCode> status,
                std::optional<core::RawMessage> response, Instant now);
  // This end's own hang-up; a BYE waiting for a stream transport is kept.
  void end_call_with(UsageContext& ctx, CallHandle call, Instant now);
  void session_timer_bye(UsageContext& ctx, core::DialogHandle dialog, std::optional<Reason> reason, Instant now);
  void send_call_notify(UsageContext& ctx, CallHandle call, core::DialogHandle dialog, std::string event,
                        core::DialogRequestTemplate request, Instant now);
  // Every call of a placed INVITE (the first and its fork siblings) ends.
  void end_invite_calls(UsageContext& ctx, core::InviteClientHandle invite, CallEndReason reason,
                        std::optional<core::StatusCode> status, const std::optional<core::RawMessage>& response,
                        Instant now);

  // The call's part of sending again what waited for a stream transport:
  // placed INVITEs, a call's other requests and its session changes whose
  // challenge answers were held; then, once the other usages had theirs,
  // the parked in-dialog sends in the order they were parked.
  void retry_deferred_requests(UsageContext& ctx, Instant now);
  void resend_parked_sends(UsageContext& ctx, Instant now);

  // -- what the session changes read --
  // Whether a session change can go out now, and how: a re-INVITE in a
  // confirmed dialog, an UPDATE in an early one that takes it.
  using SessionChangeRoute = ua::SessionChangeRoute;
  Result<SessionChangeRoute, Error> check_session_change(CallHandle call) const;

  // -- transfers --
  // What the transfer usage reads of a call: its state, the From value it
  // sends, and the call a consultation leg consults for (none without the
  // call).
  std::optional<CallState> call_state_of(CallHandle call) const;
  std::string call_local_address(CallHandle call) const;
  std::optional<CallHandle> consultation_of(CallHandle leg) const;
  // Links (none unlinks) a consultation leg to the call it consults for,
  // with the reverse index; a missing leg takes none.
  void set_consultation(CallHandle leg, std::optional<CallHandle> call);
  // Files `account` to answer the challenges of the owner's requests of
  // `kind` filed without one: a referral's NOTIFYs, whose owner is no call.
  void note_request_account(CallHandle owner, CallRequestKind kind, AccountId account);

  // -- sends kept for a stream transport --
  // Keeps a send for a stream transport, in place of an equal one.
  void keep_for_stream(DeferredSend entry);

  // -- the agent's last call steps --
  // The calls' part of the wait for a stream transport: a challenge answer
  // held for one (placed INVITEs, other requests, session changes), and a
  // send parked for one.
  bool has_held_retries() const;
  bool has_parked_sends() const;
  // Held INVITEs given up: shortened and resent when that helps, else
  // noted to end 513 with `failure` when the sweeps settle them.
  void give_up_held_invites(UsageContext& ctx, const std::string& failure, Instant now);
  // The held answers of other requests and session changes, noted to fail
  // 513 when the sweeps settle them.
  void give_up_held_in_dialog(UsageContext& ctx);
  // No stream transport will come: parked BYEs end their calls and parked
  // session changes fail, both 513.
  void fail_parked_sends(UsageContext& ctx, const std::string& failure, Instant now);
  // A placed INVITE's transaction; the failover stage moves it on to the
  // next server, CSeq and all.
  bool owns_invite(core::TransactionId transaction) const;
  void invite_failed_over(UsageContext& ctx, core::TransactionId failed, core::TransactionId moved);
  // The earliest session timer or resend after a 491.
  std::optional<Instant> next_deadline() const;

 private:
  // The concerns split out run the core flow's own steps.
  friend class CallRedirects;
  friend class SessionRefresh;
  friend class CallReoffers;
  friend class CallSessionChanges;
  // The host's commands run their bodies in the view.
  friend class CallCommands;

  // -- requests and endings --
  void end_call(UsageContext& ctx, CallHandle call, CallEndReason reason, Instant now) {
    end_call(ctx, call, reason, std::nullopt, std::nullopt, now);
  }
  void session_timer_bye(UsageContext& ctx, core::DialogHandle dialog, Instant now) {
    session_timer_bye(ctx, dialog, std::nullopt, now);
  }
  // The ending behind CallCommands::hangup_for, which the agent's own
  // endings take too (a replaced call, a transfer done, a BYE owed once
  // the ACK arrives).
  Result<void, Error> send_bye_or_cancel(UsageContext& ctx, CallHandle call, const HeaderList& fields,
                                         const std::vector<Reason>& reasons, Instant now);
  // The Reasons and the request that end the call, for its CallEnded.
  void note_ending_request(CallHandle call, const core::RawMessage& request);
  void move_call_request(UsageContext& ctx, CallHandle call, core::TransactionId old_key,
                         core::TransactionId new_key);
  // The call's BYE was answered, failed or ended: the call ends now.
  void bye_settled(UsageContext& ctx, CallHandle call, core::TransactionId transaction, Instant now);
  // Removes a call's other request from the tables that name it.
  void forget_call_request(core::TransactionId transaction);
  void on_answer_unacknowledged(UsageContext& ctx, core::InviteServerHandle transaction, Instant now);
  void answer_request_challenge(UsageContext& ctx, core::TransactionId transaction, Instant now);
  void on_dialog_terminated(UsageContext& ctx, core::DialogHandle dialog, core::DialogEnd reason, Instant now);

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
  // The 200 with the session timer's fields on the call's INVITE, once
  // nothing holds the answer back: the host's, or the one that waited for
  // a PRACK. Takes the text and, when built, the description it was
  // written from; without one the text is read.
  Result<void, Error> send_answer(UsageContext& ctx, CallHandle call, std::optional<core::SharedBytes> sdp,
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
