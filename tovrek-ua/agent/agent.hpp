#pragma once
// The user agent of one stack: the endpoint and every usage built on it, the
// transport-side state the endpoint does not keep, and the queue of events
// it reports upward. It owns no clock, socket or lock: every entry takes
// `now` from its caller and runs under the stack mutex, and what it sends
// leaves through the endpoint's queue.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/diag/recording.hpp"
#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/ring.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-ua/agent/admission.hpp"
#include "tovrek-ua/agent/error.hpp"
#include "tovrek-ua/agent/event.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/probe.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/announce/announcement.hpp"
#include "tovrek-ua/announce/match.hpp"
#include "tovrek-ua/call/records.hpp"
#include "tovrek-ua/flow/check.hpp"
#include "tovrek-ua/lifecycle/state.hpp"
#include "tovrek-ua/locate/records.hpp"
#include "tovrek-ua/message/records.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/stir/pending.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/transfer/records.hpp"
#include "tovrek-ua/websocket/link.hpp"

namespace tovrek::ua {

// Every usage's records, keyed by their ids.
struct UsageTables {
  Table<AccountId, AccountRecord> accounts;
  Table<AccountId, RegistrationRecord> registrations;
  Table<CallHandle, CallRecord> calls;
  Table<SubscriptionHandle, SubscriptionRecord> subscriptions;
  Table<PublicationHandle, PublicationRecord> publications;
  Table<CallHandle, TransferRecord> referrals;
  Table<MessageHandle, MessageSend> messages;
  Table<ProbeHandle, ProbeRecord> probes;
  Table<AccountId, LocateRecord> locations;
  Table<CallHandle, WaitingVerification> verifications;
  Table<CallHandle, AnnouncedMatch> announced_matches;
  Table<AccountId, Instant> connection_requests;  // when the host was asked for the account's connection
  KeySet<AccountId> flows_started;
  Table<uint32_t, QualityReport> quality_reports;
  std::vector<QualityReport> quality_queue;
  std::optional<QualityReport> quality_in_preparation;
  std::vector<Announcement> announcements;  // awaited, oldest first
};

// From endpoint handles to the usages that own them; each usage keeps its
// own. A call usage's entry carries a small tag beside the call.
struct UsageIndexes {
  Table<core::TransactionId, AccountId> register_transactions;
  Table<core::TransactionId, SubscriptionHandle> subscription_transactions;
  Table<core::TransactionId, PublicationHandle> publish_transactions;
  Table<core::TransactionId, MessageHandle> message_transactions;
  Table<core::TransactionId, ProbeHandle> probe_transactions;
  Table<core::TransactionId, CallHandle> invite_transactions;
  Table<core::TransactionId, std::pair<CallHandle, uint8_t>> call_requests;
  Table<core::TransactionId, CallHandle> session_changes;
  Table<core::TransactionId, CallHandle> refer_transactions;
  Table<core::TransactionId, CallHandle> notify_transactions;
  Table<core::TransactionId, CallHandle> info_transactions;
  Table<core::SlotHandle, CallHandle> dialogs;
  Table<core::SlotHandle, CallHandle> provisionals;
  Table<core::SlotHandle, CallHandle> held_answers;
  Table<core::SlotHandle, CallHandle> early_dialogs;
  Table<core::SlotHandle, CallHandle> replaced_dialogs;
};

// A bound transport as the input path saw it: its local address and the
// protocol byte of its kind.
struct BoundTransport {
  SocketAddress local;
  uint8_t protocol = 0;
};

struct InputContext {
  Table<core::TransportId, BoundTransport> bound;
  Table<core::TransportId, SocketAddress> far_ends;
  // Where the input being handled arrived: none when not known.
  std::optional<BoundTransport> local_side;
};

struct Flows {
  // Accounts whose connection closed or failed, in order: asked for again
  // before the pump returns.
  std::vector<AccountId> reask;
  // Set while requests wait for a stream transport.
  std::optional<Instant> stream_wait_deadline;
};

struct Keepalives {
  Duration registrar_interval = Duration::from_secs(25);
  Table<AccountId, Instant> due;
  core::FifoRing<core::OutboundMessage> queue;
};

struct WebSocketState {
  std::map<core::TransportId, WebSocketLink> links;
  core::FifoRing<core::OutboundMessage> frames;  // what the link layer sends by itself
  std::optional<Instant> now;                    // the latest input's or tick's
  Table<core::TransportId, LinkFailure> failures;
};

class Agent {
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

  // 64 x T1, saturating: the wait for an answer of the usages that time out
  // on their own.
  Duration transaction_timeout() const { return transaction_timeout_; }
  Duration announcement_wait() const { return announcement_wait_; }
  const core::sdp::SdpLimits& sdp_limits() const { return endpoint_.config().sdp_limits; }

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
  UsageTables& tables() { return tables_; }
  const UsageTables& tables() const { return tables_; }
  UsageIndexes& indexes() { return indexes_; }
  const InputContext& input_context() const { return input_; }
  const RequestAdmission& admission() const { return admission_; }
  const Flows& flows() const { return flows_; }
  const WebSocketState& websocket() const { return websocket_; }
  WebSocketState& websocket() { return websocket_; }
  LifecycleState lifecycle_state() const { return lifecycle_; }
  const std::optional<std::pair<uint64_t, uint32_t>>& last_transport_wanted() const { return last_transport_wanted_; }

  // --- Events ----------------------------------------------------------------
  void push_event(Event event) { events_.push(std::move(event)); }
  std::optional<Event> pop_event() { return events_.pop(); }
  size_t pending_events() const { return events_.size(); }

  // --- Recording ---------------------------------------------------------
  // Starts a recording from a fresh token seed, dropping a running one and
  // any finished one not yet read.
  void start_recording(std::optional<std::string_view> note);
  using Finished = Result<core::FinishedRecording, core::RecordError>;
  // The finished recording (or why it could not be finished), kept until
  // cleared; none when nothing was recorded.
  const Finished* stop_recording();
  void clear_recording() { finished_.reset(); }
  bool recording() const { return recorder_.has_value(); }

  // --- Screening ---------------------------------------------------------
  void set_screen(ScreenPolicy policy) { admission_.screen = std::move(policy); }
  void clear_screen() { admission_.screen.reset(); }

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

  // --- Event pump --------------------------------------------------------
  void drive(Instant now);

  // --- Application header fields ------------------------------------------
  // Replaces a call's whole list after checking every field; on a refusal
  // the call keeps its old list.
  Result<void, Error> set_call_headers(CallHandle call, std::span<const std::pair<core::HeaderName, std::string>> fields);

  // --- Usage handlers --------------------------------------------------------
  // Each is owned by its usage (defined in that usage's directory).
  WebSocketOutcome websocket_receive(const core::TransportInput& input, Instant now);
  FlowCheck check_flow(AccountId account, Instant now);
  Result<void, Error> send_register(AccountId account, bool remove, Instant now);
  void register_send_failed(AccountId account, const Error& error, Instant now);
  Result<void, Error> refresh_binding(AccountId account, Instant now);
  void retry_held_requests(Instant now);

 private:
  Agent(core::Endpoint endpoint, Duration transaction_timeout);
  KeyedHash table_hash();
  // What a bind completes: waiting REGISTERs, owed refreshes, held retries.
  void bind_followups(core::TransportId transport, Instant now);
  // A closed or failed transport: its bookkeeping and admission seats go.
  void connection_lost(core::TransportId transport);
  // Accounts whose own connection that was go on the re-ask list.
  void flows_lost(core::TransportId transport);

  core::Endpoint endpoint_;
  core::FifoRing<Event> events_;
  Duration transaction_timeout_;
  Duration announcement_wait_ = Duration::from_secs(20);
  std::optional<std::pair<uint64_t, uint32_t>> last_transport_wanted_;

  LifecycleState lifecycle_ = LifecycleState::Running;
  std::optional<Instant> next_rung_at_;
  std::optional<Instant> cold_start_;
  std::optional<StirTrust> stir_trust_;

  IdCounter accounts_counter_, calls_counter_, subscriptions_counter_, publications_counter_, messages_counter_,
      probes_counter_, announcements_counter_;

  UsageTables tables_;
  UsageIndexes indexes_;
  RequestAdmission admission_;
  InputContext input_;
  Flows flows_;
  Keepalives keepalives_;
  WebSocketState websocket_;

  std::optional<core::StackRecording> recorder_;
  std::optional<Finished> finished_;
};

}  // namespace tovrek::ua
