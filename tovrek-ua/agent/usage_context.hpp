#pragma once
// The agent as a usage sees it: the endpoint, the event queue, read-only
// accounts and input, the id counters and the few account writes a usage
// makes. Built for each call the router or a host command makes into a
// usage and never kept, so the agent stays movable and every usage reaches
// only what it is given here.
#include <memory>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/agent/event.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/lifecycle/state.hpp"

namespace tovrek::ua {

class Agent;
class RegistrationUsage;
class CallUsage;
class AnnouncedCalls;
class CallSubscriptions;
class CallVerification;
class ReferProgress;
struct AccountConfig;
struct InputContext;
struct RequestAdmission;
struct WallClock;
struct WebSocketLink;

// A challenged request resent with the account's credentials: its new
// transaction, or none (no credentials, or a refusal) with `held` set when
// the resend waits for a stream transport.
struct ChallengeResend {
  std::optional<core::TransactionId> transaction;
  bool held = false;
};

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

  // --- What the call usage asks of the agent ---------------------------------
  // The endpoint's limits for reading a description.
  const core::sdp::SdpLimits& sdp_limits() const;
  // A non-INVITE request answered with a bare status line; a failure to
  // send is ignored.
  void respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now);
  // The account's credentials for a challenge it may answer (its own
  // server and realms only), as Agent::answer_challenge.
  std::shared_ptr<const core::Credentials> answer_challenge(std::optional<AccountId> account,
                                                            core::TransactionId transaction);
  ChallengeResend resend_challenged(std::optional<AccountId> account, core::TransactionId transaction, Instant now);
  // Keeps an ending call's parties for its quality report.
  void keep_for_quality_report(CallHandle call);
  // The usages the call usage tells of its calls or asks for their part.
  ReferProgress& refer_progress();
  CallVerification& call_verification();
  AnnouncedCalls& announced_calls();
  CallSubscriptions& call_subscriptions();

  // Host commands and the agent's usage hooks: placing, ending and offering
  // calls, registering, locating, resubscribing. Never a table.
  Agent& agent() { return agent_; }
  const Agent& agent() const { return agent_; }

 private:
  Agent& agent_;
};

}  // namespace tovrek::ua
