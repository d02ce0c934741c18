#pragma once
// The agent as a usage sees it: the endpoint, the event queue, the pump,
// read-only accounts and input, the id counters, the few account writes a
// usage makes, and the narrow interfaces of the usages it cooperates with.
// Built for each call the router or a host command makes into a
// usage and never kept, so the agent stays movable and every usage reaches
// only what it is given here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ua/agent/challenge_resend.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/lifecycle/state.hpp"

namespace tovrek::ua {

class Agent;
class RegistrationUsage;
class CallUsage;
class BindingRefresh;
class CallDialogRequests;
class CallerVerdicts;
class CallPlacing;
struct Announcement;
class AnnouncedCalls;
class CallSubscriptions;
class CallVerification;
class ReferProgress;
struct AccountConfig;
struct InputContext;
struct RequestAdmission;
struct WallClock;
struct WebSocketLink;
enum class LinkEnd : uint8_t;
class BindingControl;
class FlowChecks;
class KeepaliveSweep;
class RecoveryNotes;
class ServerLocation;
class SubscriptionRecovery;

class UsageContext {
 public:
  explicit UsageContext(Agent& agent) : agent_(agent) {}

  core::Endpoint& endpoint();
  // Queues an event for the host (an IncomingCall keeps its arrival note).
  void push_event(Event event);
  // 64 x T1, saturating.
  Duration transaction_timeout() const;
  // Runs the agent's event pump to completion at `now`: what a usage's step
  // sent or queued is routed before it goes on.
  void pump(Instant now);

  const Table<AccountId, AccountConfig>& accounts() const;
  const AccountConfig* account(AccountId id) const;
  // The account a request is addressed to, as Agent::account_for_request.
  std::optional<AccountId> account_for_request(const core::RawMessage& request) const;
  // The bindings, read only: registrar info for GRUU contacts, states.
  const RegistrationUsage& registrations() const;
  // The calls, read only.
  const CallUsage& calls() const;

  // Where the input in hand came from, and the bound transports.
  const RequestAdmission& admission() const;
  // Judges a request outside any dialog from the input in hand's source:
  // none admits, a status refuses.
  std::optional<core::StatusCode> admit(const core::RawMessage& request, Instant now);
  // A Replaces refused for where it came from, counted with the
  // screening's refusals.
  void count_replaces_refusal();
  const InputContext& input() const;
  LifecycleState lifecycle() const;
  bool lifecycle_keeps_paths() const;
  const std::optional<WallClock>& wall_clock() const;

  // The agent's counters; each passes over ids still held by any usage.
  CallHandle next_call_handle();
  SubscriptionHandle next_subscription_handle();
  PublicationHandle next_publication_handle();
  MessageHandle next_message_handle();
  ProbeHandle next_probe_handle();
  AnnouncementId next_announcement_id();

  // The only account writes a usage makes. The located destination of an
  // account (when it still exists), noting its keep-alive as changed; and
  // the contacts of the accounts on a WebSocket link rewritten to the
  // link's host name, each rewrite marking the account lookup stale.
  void set_account_destination(AccountId id, SocketAddress destination);
  void rewrite_link_contacts(core::TransportId transport, const WebSocketLink& link);
  // The transport an account's own connection came up on, noting its
  // keep-alive as changed when it moved.
  void set_account_transport(AccountId id, core::TransportId transport);

  // -- transfers, caller verification and announced calls --
  // What those usages ask of the call and registration usages, and of the
  // event queue.
  // Consultation legs and referred calls placed, and legs linked.
  CallPlacing& call_placing();
  // A call's REFER and NOTIFYs filed and sent, and its BYE.
  CallDialogRequests& call_dialog_requests();
  // Where a caller verification's verdict lands.
  CallerVerdicts& caller_verdicts();
  // A REGISTER now, so that an awaited call can reach this end.
  BindingRefresh& binding_refresh();
  // A non-INVITE request answered with a bare status line; a failure to
  // send is ignored.
  void respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now);
  // CallAnnounced put just before the call's IncomingCall, when that is
  // still queued.
  void announce_before_incoming(CallHandle call, const Announcement& announcement);
  // Notes of arrivals were dropped; one may be of an arrival still queued,
  // which the next match then looks at again.
  void arrival_notes_dropped();

  // --- Answers and challenges of requests outside the call ---------------
  // The account's credentials for a challenge it may answer, as
  // Agent::answer_challenge; none refuses.
  std::shared_ptr<const core::Credentials> answer_challenge(std::optional<AccountId> account,
                                                            core::TransactionId transaction);
  // A challenged request resent with the account's credentials.
  ChallengeResend resend_challenged(std::optional<AccountId> account, core::TransactionId transaction, Instant now);

  // --- Keep-alives and WebSocket links ---------------------------------------
  // The account's keep-alive is looked at again by the next reschedule.
  void keepalive_changed(AccountId account);
  // Input a WebSocket link decoded, handed to the endpoint without the
  // recording, the WebSocket pass or the pump.
  Result<void, core::InputError> ingest(const core::TransportInput& input, Instant now);
  // Ends a WebSocket link, as Agent::end_link.
  void end_link(core::TransportId transport, std::string text, LinkEnd end, Instant now);

  // --- Usages that cooperate with the bindings --------------------------------
  // The bindings, for the server location and the recovery ladder.
  BindingControl& bindings();
  // An account's server location, for the bindings and the recovery ladder.
  ServerLocation& server_location();
  // The recovery ladder's notes from the bindings and the location.
  RecoveryNotes& recovery_notes();
  // An account's own connection, checked before a REGISTER.
  FlowChecks& flow_checks();
  // The keep-alives, rescheduled when the lifecycle changes.
  KeepaliveSweep& keepalive_sweep();
  // The subscriptions, as the recovery ladder distrusts and restarts them.
  SubscriptionRecovery& subscription_recovery();

  // --- What the call usage asks of the agent ---------------------------------
  // The endpoint's limits for reading a description.
  const core::sdp::SdpLimits& sdp_limits() const;
  // Keeps an ending call's parties for its quality report.
  void keep_for_quality_report(CallHandle call);
  // The usages the call usage tells of its calls or asks for their part.
  ReferProgress& refer_progress();
  CallVerification& call_verification();
  AnnouncedCalls& announced_calls();
  CallSubscriptions& call_subscriptions();

 private:
  Agent& agent_;
};

}  // namespace tovrek::ua
