#pragma once
// The user agent of one stack: the endpoint and every usage built on it, the
// transport-side state the endpoint does not keep, and the queue of events
// it reports upward. It owns no clock, socket or lock: every entry takes
// `now` from its caller and runs under the stack mutex, and what it sends
// leaves through the endpoint's queue.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/endpoint/ring.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/admission.hpp"
#include "tovrek-ua/agent/challenge_resend.hpp"
#include "tovrek-ua/agent/input_context.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/stir/trust.hpp"

namespace tovrek::core {
class Endpoint;
class StackRecording;
struct FinishedRecording;
struct RecordError;
namespace sdp {
struct SdpLimits;
}  // namespace sdp
}  // namespace tovrek::core

namespace tovrek::ua {

class AccountLookup;
class AnnounceCommands;
class CallCommands;
class FieldPresence;
class UsageContext;
namespace testing {
struct AgentInternals;
}  // namespace testing
struct Announced;
struct CallRequest;
struct ReferralCallOptions;
struct LinkFailure;
struct WebSocketLink;
enum class LinkEnd : uint8_t;
// The usages are named here only: a source that calls into one includes
// its header, so a change to a usage rebuilds only those.
class AnnounceUsage;
class CallUsage;
class FlowUsage;
class KeepaliveUsage;
class LifecycleUsage;
class LocateUsage;
class MessageUsage;
class ProbeUsage;
class PublicationUsage;
class RegistrationUsage;
class SubscriptionUsage;
class TransferUsage;
class VerificationUsage;
class WebSocketUsage;
class TransferCommands;
class VerificationCommands;
class KeepaliveCommands;
class LifecycleCommands;
class LocationCommands;
class MessageCommands;
class ProbeCommands;
class PublicationCommands;
class RegistrationCommands;
class SubscriptionCommands;

// The agent's usages, held in one allocation of their own (defined in
// agent_usages.hpp, which only the agent's construction includes). Each
// usage keeps its member's name, bound for good to this holder's copy, so
// the agent's code reaches it as before. A move moves each usage into the
// new holder, as moving the usages themselves did; the moved-from one keeps
// its own, emptied. As the agent's base the holder is built before the
// agent's own members and goes after them: a usage's constructor and
// destructor touch only its own state.
class HeldUsages {
 protected:
  HeldUsages();
  HeldUsages(HeldUsages&& other);
  HeldUsages& operator=(HeldUsages&& other);
  HeldUsages(const HeldUsages&) = delete;
  HeldUsages& operator=(const HeldUsages&) = delete;
  ~HeldUsages();

 private:
  struct Set;
  std::unique_ptr<Set> held_;

 protected:
  // In the order they are built; torn down in the reverse.
  RegistrationUsage& registrations_;
  ProbeUsage& probes_;
  AnnounceUsage& announcements_;
  FlowUsage& connection_flows_;
  KeepaliveUsage& keepalives_;
  WebSocketUsage& websocket_;
  LocateUsage& locations_;
  MessageUsage& messages_;
  SubscriptionUsage& subscriptions_;
  PublicationUsage& publications_;
  VerificationUsage& verifications_;
  LifecycleUsage& lifecycle_;
  CallUsage& calls_;
  TransferUsage& transfers_;

 private:
  explicit HeldUsages(std::unique_ptr<Set> held);
};

// The agent's endpoint, account lookup and recording, held the same way in
// one allocation of their own (defined in agent_parts.hpp, which only the
// agent's own sources and the usage context include), so that this header
// names their types only. Built after the usages and gone before them, as
// when they were the agent's first members.
class HeldParts {
 protected:
  explicit HeldParts(core::Endpoint endpoint);
  HeldParts(HeldParts&& other);
  HeldParts& operator=(HeldParts&& other);
  HeldParts(const HeldParts&) = delete;
  HeldParts& operator=(const HeldParts&) = delete;
  ~HeldParts();

 private:
  struct Set;
  std::unique_ptr<Set> held_;

 protected:
  core::Endpoint& endpoint_;
  // Rebuilt by the next lookup once an account was added, removed or given
  // another contact; reached from const members too.
  AccountLookup& account_lookup_;
  std::optional<core::StackRecording>& recorder_;
  std::optional<Result<core::FinishedRecording, core::RecordError>>& finished_;

 private:
  explicit HeldParts(std::unique_ptr<Set> held);
};

class Agent : private HeldUsages, private HeldParts {
 public:
  // A zero T1 or T2, or a present zero keep-alive interval, fails and
  // builds nothing.
  static Result<Agent, core::ConfigError> create(const core::EndpointConfig& config, ByteSpan entropy32);

  Agent(Agent&&) = default;
  Agent& operator=(Agent&&) = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  core::Endpoint& endpoint() { return endpoint_; }
  const core::Endpoint& endpoint() const { return endpoint_; }
  // What a usage is handed for one call into it; never kept. A template
  // only so that this header need not define UsageContext: a caller that
  // takes one includes usage_context.hpp.
  template <class Context = UsageContext>
  Context context() {
    return Context{*this};
  }

  // 64 x T1, saturating: the wait for an answer of the usages that time out
  // on their own.
  Duration transaction_timeout() const { return transaction_timeout_; }
  const core::sdp::SdpLimits& sdp_limits() const;

  // --- Identifiers ---------------------------------------------------------
  // Each kind counts from 0 and wraps; an id still in its table is passed over.
  AccountId next_account_id();
  // Calls and referrals draw from one counter.
  CallHandle next_call_handle();
  SubscriptionHandle next_subscription_handle();
  PublicationHandle next_publication_handle();
  MessageHandle next_message_handle();
  ProbeHandle next_probe_handle();
  AnnouncementId next_announcement_id();

  // --- Tables ----------------------------------------------------------------
  // The accounts, handed out for change: the account lookup is rebuilt.
  Table<AccountId, AccountConfig>& accounts();
  const Table<AccountId, AccountConfig>& accounts() const { return accounts_; }
  const InputContext& input_context() const { return input_; }
  const RequestAdmission& admission() const { return admission_; }
  std::optional<Instant> stream_wait_deadline() const { return flows_.stream_wait_deadline; }
  const std::optional<std::pair<uint64_t, uint32_t>>& last_transport_wanted() const { return last_transport_wanted_; }
  // What the host reads of its links and flows: the failure notes of
  // WebSocket links, and whether no outbound flow was ever started.
  const Table<core::TransportId, LinkFailure>& link_failures() const;
  bool flows_started_none() const;

  // --- Events ----------------------------------------------------------------
  void push_event(Event event) {
    if (event.get<event::IncomingCall>()) arrivals_unexamined_ = true;
    events_.push(std::move(event));
    ++events_unexamined_;
  }
  std::optional<Event> pop_event() {
    std::optional<Event> e = events_.pop();
    events_unexamined_ = std::min(events_unexamined_, events_.size());
    return e;
  }
  size_t pending_events() const { return events_.size(); }

  // --- Recording ---------------------------------------------------------
  // Starts a recording from a fresh token seed, dropping a running one and
  // any finished one not yet read.
  void start_recording(std::optional<std::string_view> note);
  using Finished = Result<core::FinishedRecording, core::RecordError>;
  // The finished recording (or why it could not be finished), kept until
  // cleared; none when nothing was recorded.
  const Finished* stop_recording();
  void clear_recording();
  bool recording() const;

  // --- Screening ---------------------------------------------------------
  void set_screen(ScreenPolicy policy) { admission_.screen = std::move(policy); }
  void clear_screen() { admission_.screen.reset(); }
  // At most `rate.burst` new INVITEs per interval from one source.
  void set_invite_rate(Rate rate) { admission_.set_rate(rate); }

  // --- Caller identity -----------------------------------------------------
  // The host's verification settings and certificates.
  VerificationCommands verification_commands();
  void set_wall_clock(WallClock clock) { wall_clock_ = clock; }
  const std::optional<WallClock>& wall_clock() const { return wall_clock_; }

  // --- Input -------------------------------------------------------------
  // The one entry for everything the host hands in for signalling: recorded
  // when a recording runs, offered to the WebSocket layer, else ingested;
  // the event pump runs whatever the result. The error is the endpoint's
  // refusal of the input's last message it refused.
  Result<void, core::InputError> receive(const core::TransportInput& input, Instant now);
  // The same work without the recording, the WebSocket pass and the pump.
  Result<void, core::InputError> ingest(const core::TransportInput& input, Instant now);
  // Ends a WebSocket link: its failure note stays for the host, the
  // transport closes (Closed) or fails (with the end as its reason), and
  // FlowFailed is queued.
  void end_link(core::TransportId transport, std::string text, LinkEnd end, Instant now);

  // --- Keep-alives and NAT mappings ------------------------------------------
  // The host's keep-alive interval (keepalive/keepalive_commands.hpp).
  KeepaliveCommands keepalive_commands();
  // The accounts on `transport` whose contact names `local` advertise
  // `mapped` instead and re-register at once; answers how many moved.
  uint64_t apply_signalling_mapping(core::TransportId transport, const SocketAddress& local,
                                    const SocketAddress& mapped, Instant now);

  // --- Poll cycle ----------------------------------------------------------
  // Fires every timer due at `now` in a fixed order, then pumps.
  void handle_timeout(Instant now);
  // The earliest armed timer of the agent and its endpoint; none when idle.
  std::optional<Instant> next_deadline() const;
  // The next message to send: the WebSocket layer's own frames, then the
  // endpoint's messages, then UDP keep-alives.
  std::optional<core::OutboundMessage> poll_transmit();

  // --- Event pump --------------------------------------------------------
  // Drains the endpoint's events through the stages, then runs the sweeps.
  // Re-entrant: a handler may pump again, which runs to completion.
  void drive(Instant now);
  // A non-INVITE request answered with a bare status line; a failure to
  // send is ignored.
  void respond_status(core::NonInviteServerHandle transaction, core::StatusCode status, Instant now);

  // --- Timers ----------------------------------------------------------------
  // Usages arm and disarm their timers here: the record's field and the
  // agent's index change together. A missing record is left alone.
  void set_stream_wait_deadline(std::optional<Instant> at) { flows_.stream_wait_deadline = at; }

  // --- Announced calls ---------------------------------------------------------
  // The host's announcements (the event queue's side of them is the
  // usage context's).
  using Announced = ua::Announced;
  AnnounceCommands announce_commands();

  // --- Accounts ---------------------------------------------------------------
  // Draws the account's Call-ID (and its origid when it signs without one)
  // and creates its registration record; sends nothing.
  AccountId add_account(AccountConfig config);
  // Releases the account with its registration, REGISTER transactions,
  // keep-alives, location, flow and publications; sends nothing.
  void remove_account(AccountId id);
  // None clears the token; an account left with neither password nor token
  // has no credentials.
  Result<void, Error> set_access_token(AccountId id, std::optional<std::string_view> token);
  const AccountConfig* account(AccountId id) const;
  // Ascending.
  std::vector<AccountId> account_ids() const;

  // --- Registration --------------------------------------------------------
  // The host's commands on the bindings and their readings
  // (registration/registration_commands.hpp).
  RegistrationCommands registration_commands();
  // Replaces the account's transport, far end and Contact; sends nothing
  // unless a recovery is under way.
  Result<void, Error> rebind_account(AccountId account, core::TransportId transport, SocketAddress remote,
                                     core::Uri contact, Instant now);

  // --- Host lifecycle ------------------------------------------------------
  // Signals, suspension and network changes (lifecycle/lifecycle_commands.hpp).
  LifecycleCommands lifecycle_commands();
  // Requests parked for want of a stream transport, or any request a usage
  // has in flight.
  bool has_requests_in_flight() const;
  // Challenge answers held for want of a stream transport; with them, the
  // sends parked for one.
  bool has_held_retries() const;
  bool has_stream_waits() const;
  // Every request parked for want of a stream transport gives up; parked
  // BYEs end their calls and parked session changes fail.
  void transport_failed(Instant now);

  // --- MESSAGE ----------------------------------------------------------------
  // Sending a MESSAGE (message/message_commands.hpp).
  MessageCommands message_commands();
  // The account a request is addressed to by its Request-URI or To, else
  // the same contact user on the transport it came in on.
  std::optional<AccountId> account_for_request(const core::RawMessage& request) const;

  // --- Publications --------------------------------------------------------
  // Presence and quality reports (publish/publication_commands.hpp).
  PublicationCommands publication_commands();

  // --- Subscriptions ------------------------------------------------------
  // Subscribing, ending and reading (subscription/subscription_commands.hpp).
  SubscriptionCommands subscription_commands();

  // --- Command surfaces -------------------------------------------------------
  // The host's commands on calls and what it reads of them
  // (call/call_commands.hpp).
  CallCommands call_commands();

  // --- Calls ----------------------------------------------------------------
  // The Contact value of the call's next message: a GRUU toward the
  // account's live registrar, else the account's contact; empty without
  // the call.
  std::string call_contact(CallHandle call, Instant now) const;
  // The call's account, or a waiting referral's; none without either.
  std::optional<AccountId> call_account(CallHandle call) const;
  // 1 over TLS or WSS, 0 over UDP, TCP or WS, 2 when no transport tells.
  uint8_t call_signalling_secure(CallHandle call) const;
  // The same for a call not yet placed with `request`.
  uint8_t signalling_secure(AccountId account, const CallRequest& request) const;
  // The same for the call a received REFER asks for, placed with `options`:
  // 1 only when both the referring call's signalling and the transport the
  // new INVITE goes on are TLS or WSS, since the referred call's keys travel
  // in that INVITE; 0 when either is not, 2 when neither tells.
  uint8_t referral_signalling_secure(CallHandle referring, const ReferralCallOptions& options) const;

  // --- Transfers and referrals --------------------------------------------
  // The host's transfers and its answers to received REFERs.
  TransferCommands transfer_commands();

  // --- Usage handlers --------------------------------------------------------
  // Each is owned by its usage (defined in that usage's directory).
  // Sends again what waited for a stream transport: challenge answers of
  // every usage, then the parked in-dialog sends, in a fixed order.
  void retry_deferred_requests(Instant now);

  // Server location: the host's answer to one of its questions
  // (locate/location_commands.hpp).
  LocationCommands location_commands();
  // Probing an account's server (probe/probe_commands.hpp).
  ProbeCommands probe_commands();
  void give_up_held_requests(Instant now);

  // The fail-over stage (the usages' own stages are named in the router's
  // table): it hands the event back when it is not its own.
  using Passed = ua::Passed;
  Passed fail_over(core::EndpointEvent event, Instant now);
  // The account's credentials for a challenge it may answer: its own
  // server and realms only. A refusal tells the endpoint to forget the
  // challenge and queues ChallengeDeclined; a wanted token queues
  // TokenRequired.
  std::shared_ptr<const core::Credentials> answer_challenge(std::optional<AccountId> account,
                                                            core::TransactionId transaction);
  // A challenged request resent with the account's credentials: its new
  // transaction, or none (no credentials, or a refusal) with `held` set
  // when the resend waits for a stream transport.
  using Resent = ChallengeResend;
  Resent resend_challenged(std::optional<AccountId> account, core::TransactionId transaction, Instant now);

  // End-of-pump sweeps, in the order they run.
  void sweep_announced_calls(Instant now);
  void sweep_stream_wait(Instant now);

 private:
  friend class UsageContext;
  friend struct testing::AgentInternals;
  // The usages themselves: the agent's own code, the usage context and the
  // tests' one route in reach them; everyone else goes through a view.
  const CallUsage& calls() const { return calls_; }
  CallUsage& calls() { return calls_; }
  const RegistrationUsage& registrations() const { return registrations_; }
  RegistrationUsage& registrations() { return registrations_; }
  const ProbeUsage& probes() const { return probes_; }
  ProbeUsage& probes() { return probes_; }
  const AnnounceUsage& announcements() const { return announcements_; }
  AnnounceUsage& announcements() { return announcements_; }
  const FlowUsage& flows() const { return connection_flows_; }
  FlowUsage& flows() { return connection_flows_; }
  const WebSocketUsage& websocket() const { return websocket_; }
  const LocateUsage& locations() const { return locations_; }
  LocateUsage& locations() { return locations_; }
  WebSocketUsage& websocket() { return websocket_; }
  const LifecycleUsage& lifecycle() const { return lifecycle_; }
  LifecycleUsage& lifecycle() { return lifecycle_; }
  const VerificationUsage& verifications() const { return verifications_; }
  VerificationUsage& verifications() { return verifications_; }
  const KeepaliveUsage& keepalives() const { return keepalives_; }
  KeepaliveUsage& keepalives() { return keepalives_; }
  MessageUsage& messages() { return messages_; }
  const MessageUsage& messages() const { return messages_; }
  PublicationUsage& publications() { return publications_; }
  const PublicationUsage& publications() const { return publications_; }
  SubscriptionUsage& subscriptions() { return subscriptions_; }
  const SubscriptionUsage& subscriptions() const { return subscriptions_; }
  const TransferUsage& transfers() const { return transfers_; }
  TransferUsage& transfers() { return transfers_; }
  Agent(core::Endpoint endpoint, Duration transaction_timeout);
  KeyedHash table_hash();
  // What a bind completes: waiting REGISTERs, owed refreshes, held retries.
  void bind_followups(core::TransportId transport, Instant now);
  // A closed or failed transport: its bookkeeping and admission seats go.
  void connection_lost(core::TransportId transport);
  // Accounts whose own connection that was go on the re-ask list, and
  // their live bindings on the list of REGISTERs owed on a new connection.
  void flows_lost(core::TransportId transport);

  // The pump's own stages and the tick's steps.
  Passed route(core::EndpointEvent event, Instant now);
  Passed admit_stage(core::EndpointEvent event, Instant now);
  Passed screen_stage(core::EndpointEvent event, Instant now);
  Passed options_stage(core::EndpointEvent event, Instant now);
  Passed default_answer_stage(core::EndpointEvent event, Instant now);
  // A usage's own stage in the table: the usage handed the event with a
  // context (pump.cpp).
  template <auto Stage>
  Passed usage_stage(core::EndpointEvent event, Instant now);
  template <class Usage>
  decltype(auto) held_usage();
  void run_sweeps(Instant now);
  // The accounts whose contact names a new WebSocket link take the link's
  // host name.
  void rewrite_websocket_contacts(core::TransportId transport, const WebSocketLink& link);


  // The endpoint and the account lookup are HeldParts' members.
  core::FifoRing<Event> events_;
  Duration transaction_timeout_;
  std::optional<std::pair<uint64_t, uint32_t>> last_transport_wanted_;
  bool arrivals_unexamined_ = false;  // an IncomingCall was queued since the last match
  // The events at the back of the queue that no match has looked at; every
  // IncomingCall before them has its arrival noted, unless the tick dropped
  // notes of queued arrivals (then the next match looks at all).
  size_t events_unexamined_ = 0;
  bool arrivals_rescan_ = false;

  std::optional<WallClock> wall_clock_;

  IdCounter accounts_counter_, calls_counter_, subscriptions_counter_, publications_counter_, messages_counter_,
      probes_counter_, announcements_counter_;

  Table<AccountId, AccountConfig> accounts_;
  // The usages are HeldUsages' members.
  RequestAdmission admission_;
  InputContext input_;
  Flows flows_;

  // So are the running recording and the finished one.
};

}  // namespace tovrek::ua
