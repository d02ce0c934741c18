#pragma once
// One call's full ICE agent (RFC 8445) for UDP media: its streams and
// components, candidates and pairs, outstanding checks, TURN relays, selected
// paths, and the queues through which it talks to its owner.
//
// The agent owns no socket, clock, thread or random source: the owner passes
// `now`, hands in STUN transaction IDs ahead of use, drains poll_transmit and
// poll_event, and uses it from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek-nat/ice/full/candidate.hpp"
#include "tovrek-nat/ice/full/check_list.hpp"
#include "tovrek-nat/ice/full/checks/check_table.hpp"
#include "tovrek-nat/ice/full/checks/pair_table.hpp"
#include "tovrek-nat/ice/full/checks/path_deadlines.hpp"
#include "tovrek-nat/ice/full/config.hpp"
#include "tovrek-nat/ice/full/error.hpp"
#include "tovrek-nat/ice/full/events.hpp"
#include "tovrek-nat/ice/full/gather.hpp"
#include "tovrek-nat/ice/full/report.hpp"
#include "tovrek-nat/ice/full/serve/receive.hpp"
#include "tovrek-nat/ice/full/serve/send.hpp"
#include "tovrek-nat/ice/full/shared/relay.hpp"
#include "tovrek-nat/ice/host_addresses.hpp"
#include "tovrek-nat/ice/role.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek-nat/stun/attributes.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::nat {

enum class GatheringState : uint8_t { NotStarted, Gathering, Gathered };
enum class StreamState : uint8_t { Running, Completed, Failed };

struct IceComponent {
  std::optional<size_t> selected{};      // index into valid_list
  std::optional<uint32_t> nominating{};  // pair id of a nomination under way
  std::optional<Instant> first_valid_at{};
  std::optional<Instant> consent_expires{};
  std::optional<Instant> next_consent_check{};
  std::optional<Instant> last_sent{};
  bool consent_lost = false;
  uint16_t id = 1;  // 1 is RTP
  bool operator==(const IceComponent&) const = default;
};

struct IceStream {
  std::deque<uint32_t> triggered{};      // pair ids waiting for a triggered check, no duplicates
  std::vector<IceComponent> components{};  // by ascending id
  std::optional<IceCredentials> remote_credentials{};
  std::optional<Instant> fail_after{};
  bool checks_enabled = false;
  StreamState state = StreamState::Running;

  IceComponent* component(uint16_t id);
  const IceComponent* component(uint16_t id) const;
  bool has_component(uint16_t id) const { return component(id) != nullptr; }
};

// A selected path of the previous generation, kept across a restart so that
// media and consent go on until the new generation selects a pair.
struct PreviousPath {
  IceCredentials local_credentials{};
  IceCredentials remote_credentials{};
  Instant consent_expires{};
  Instant next_consent_check{};
  Instant last_sent{};
  bool consent_lost = false;
  SocketAddress remote{};
  size_t stream = 0;
  size_t local_candidate = 0;
  uint16_t component = 1;
};

// A request that arrived under the announced next credentials.
struct HeldCheck {
  Bytes request{};
  Instant arrival{};
  SocketAddress source{};
  size_t local_candidate = 0;
  TransactionId transaction_id{};
};

// The agent's record. Each part of the agent's work (gathering, the check
// list, the timer step, the receive and send paths, restarts) keeps its own
// fields here; only the agent and its test seam see them.
struct IceAgentRecord {
  IceConfig config{};
  IceCredentials local_credentials{};
  std::deque<TransactionId> transaction_ids{};
  std::vector<IceStream> streams{};
  std::vector<HostBase> host_bases{};
  std::vector<LocalCandidate> local_candidate_list{};
  std::vector<RemoteCandidate> remote_candidates{};
  std::vector<FoundationKey> foundations{};
  std::vector<GatherTransaction> gather_transactions{};
  std::vector<IceRelay> relays{};
  // Kept sorted by priority; pair states change only through set_state.
  PairTable check_list{};
  std::vector<PathReportRow> path_report{};
  ValidTable valid_list{};
  CheckTable checks{};
  // The consent and keepalive instants of the paths, earliest first.
  PathDeadlines path_deadlines{};
  std::vector<EarlyCheck> early_checks{};
  std::vector<HeldCheck> held_checks{};
  std::vector<PreviousPath> previous_paths{};
  std::deque<IceTransmit> transmits{};
  std::deque<IceEvent> events{};
  std::optional<IceCredentials> pending_credentials{};
  Duration pacing{};
  std::optional<Instant> gathering_deadline{};
  std::optional<Instant> next_check_at{};
  std::optional<Instant> last_check_at{};
  std::optional<Instant> concluded_at{};
  uint64_t tie_breaker = 0;
  size_t next_stream = 0;
  uint64_t dropped_transmits = 0;
  uint32_t pair_counter = 0;
  uint32_t prflx_counter = 0;
  IceRole role = IceRole::Controlling;
  GatheringState gathering = GatheringState::NotStarted;
  // The last timer step, which paces the deadline of a stream past its failure time.
  std::optional<Instant> last_step_at{};

  // The pair's local and remote foundations, when its candidates resolve.
  std::optional<PairTable::Foundations> foundations_of(const CandidatePair& pair) const;

};

struct IceAgentTestAccess;

class IceAgent : private IceAgentRecord {
 public:
  static constexpr size_t kMaxStreams = 16;
  static constexpr size_t kMaxAddressesPerComponent = 16;
  static constexpr size_t kMaxTransactionIds = 32;
  static constexpr size_t kMaxTransmits = 256;
  static constexpr size_t kMaxEarlyChecks = 32;
  static constexpr size_t kMaxHeldChecks = 32;
  static constexpr size_t kMaxRelays = 8;
  static constexpr Duration kDefaultPacing = Duration::from_millis(50);

  static Result<IceAgent, IceError> create(IceConfig config, IceCredentials local_credentials, IceRole role,
                                           uint64_t tie_breaker);

  IceAgent(IceAgent&&) noexcept = default;
  IceAgent& operator=(IceAgent&&) noexcept = default;

  // --- set-up ---------------------------------------------------------------
  // The new stream's index.
  Result<size_t, IceError> add_stream(std::span<const HostAddress> addresses);
  // The stream's own candidates for an offer or answer, without peer-reflexive
  // ones and without relayed ones whose relay was released.
  std::vector<SdpCandidate> local_candidates(size_t stream) const;
  Result<void, IceError> set_remote_description(size_t stream, const RemoteIceDescription& description, Instant now);
  void set_role(IceRole role);

  // --- the transaction-ID pool and the queues --------------------------------
  size_t transaction_id_room() const;
  void push_transaction_id(const TransactionId& id);
  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();

  // --- the path report -------------------------------------------------------
  std::vector<PairReport> checked_pairs_report(size_t stream) const;
  std::vector<RelayReport> relays_report() const;

  // --- gathering and relays ---------------------------------------------------
  Result<void, IceError> start_gathering(Instant now);
  Result<void, IceError> add_server_reflexive(size_t stream, uint16_t component, const SocketAddress& base,
                                              const SocketAddress& mapped, std::optional<SocketAddress> server);
  Result<void, IceError> add_relay(size_t stream, uint16_t component, const SocketAddress& base,
                                   std::shared_ptr<SharedTurnClient> shared, Instant now);
  Result<void, IceError> add_relay_shared(size_t stream, uint16_t component, const SocketAddress& base,
                                          const SocketAddress& server, TurnClient client, Instant now);
  static std::vector<std::pair<SocketAddress, TurnClient>> into_relays(IceAgent agent);
  std::vector<std::shared_ptr<SharedTurnClient>> relay_clients() const;
  void release_relays(Instant now);
  // Lets go of one relay's share of its TURN client and settles the relay as released.
  void release_relay(size_t relay, Instant now);

  // --- connectivity (timer, receive, send, outcomes, restart) --------------------
  // The timer step: retransmissions, nomination, consent and keepalives, relay
  // upkeep and one paced transmission per Ta. Call it once poll_timeout passed.
  void handle_timeout(Instant now);
  // The earliest instant at which handle_timeout has work.
  std::optional<Instant> poll_timeout() const;
  ReceiveOutcome receive(const SocketAddress& local, const SocketAddress& remote, ByteSpan bytes, Instant now);
  DatagramOwner owns_datagram(const SocketAddress& local, const SocketAddress& remote, ByteSpan bytes) const;
  // Appends the datagram for the path to `out` and says where it goes.
  Result<IcePath, SendError> send(size_t stream, uint16_t component, ByteSpan payload, Bytes& out, Instant now);
  Result<IcePath, SendError> selected_pair(size_t stream, uint16_t component) const;
  std::optional<ComponentPair> component_pair(size_t stream, uint16_t component) const;
  bool turn_stream_append(const SocketAddress& local, const SocketAddress& server, ByteSpan bytes);
  // Whether a whole message was copied into `out`.
  Result<bool, TurnStreamError> next_turn_stream_message(const SocketAddress& local, const SocketAddress& server,
                                                         Bytes& out, Instant now);
  ReceiveOutcome handle_turn_stream_message(const SocketAddress& local, const SocketAddress& server, ByteSpan bytes,
                                            Instant now);
  void turn_stream_closed(const SocketAddress& local, const SocketAddress& server, Instant now);
  // Announces, replaces or clears the next local credentials.
  void set_pending_credentials(std::optional<IceCredentials> value);
  Result<void, IceError> restart(IceCredentials fresh);
  // Stores the far end's credentials (none: forgets them); when they differ
  // from the stored ones, what was learned of the far end is dropped first.
  void set_remote_credentials(std::optional<IceCredentials> credentials);

 private:
  friend struct IceAgentTestAccess;

  // --- the transaction-ID pool and the queues --------------------------------
  // Queues a datagram unless 256 wait already; a dropped one is counted.
  void enqueue_transmit(IceTransmit transmit);
  // Queues an event. A role change replaces one still waiting, so a peer that
  // keeps switching the role cannot grow the queue.
  void queue_event(IceEvent event);
  // Once every stream has left Running: concluded_at is set (once) and
  // Completed or Failed is queued when all streams ended alike.
  void run_conclusion_test(Instant now);
  // Tops the relay's TURN client pool up to 8 IDs from the agent's pool.
  void feed_relay_transaction_ids(size_t relay);

  // --- the check list --------------------------------------------------------
  void form_check_list(size_t stream, Instant now);
  void request_relay_permissions(size_t stream, Instant now);
  bool check_admissible(size_t local_candidate, const SocketAddress& source, std::string_view remote_ufrag) const;
  void take_check(EarlyCheck check, Instant now);
  void replay_early_checks(size_t stream, Instant now);
  Duration check_rto() const;
  // An accepted check of the peer on a local candidate: learns a peer-reflexive
  // remote candidate when the source is new, and triggers (or makes) its pair.
  void process_check(const EarlyCheck& check, Instant now);
  // Stops retransmitting the pair's outstanding checks, and trims abandoned
  // entries once `checks` grows beyond max(2 × max_pairs, 16).
  void abandon_checks(uint32_t pair_id, Instant now);
  // Arms the paced slot at the later of now and last_check_at + pacing.
  void arm_pacing(Instant now);
  const CandidatePair* find_pair(uint32_t id) const;
  std::optional<size_t> find_pair_index(size_t stream, size_t local, size_t remote) const;
  void sort_check_list();

  // --- the path report -------------------------------------------------------
  void report_pair(uint32_t pair_id);
  // The row takes the outcome only when it has none yet.
  void store_outcome(uint32_t pair_id, const PathOutcome& outcome);
  // A success, or the pair queued anew for a triggered check, clears the row.
  void clear_outcome(uint32_t pair_id);

  // --- gathering and relays ---------------------------------------------------
  void insert_server_reflexive(size_t base, const SocketAddress& mapped, std::optional<IpAddress> server,
                               uint16_t local_preference);
  void add_relayed_candidate(size_t relay, const SocketAddress& relayed, std::optional<SocketAddress> mapped);
  void gather_transaction_done(size_t index, const GatherProgress& progress, Instant now);
  void poll_relay(size_t relay, Instant now);
  void finish_gathering(Instant now);
  std::string foundation(CandidateType kind, const IpAddress& base, std::optional<IpAddress> server,
                         uint8_t transport);
  // The host base a learned or relayed candidate of (stream, component) is built on, once gathering has begun.
  Result<size_t, IceError> gathering_base(size_t stream, uint16_t component, const SocketAddress& base) const;

  // --- connectivity (timer, receive, send, outcomes, restart) --------------------
  // Fails the stream when nothing can still make every component valid.
  void stream_failure_test(size_t stream, Instant now);
  void fail_stream(size_t stream, Instant now);
  // One datagram on one local candidate; [start, end) places the payload in
  // what the caller handed in.
  ReceiveOutcome serve_check(size_t candidate, const SocketAddress& source, ByteSpan bytes, size_t start, size_t end,
                             Instant now);
  // The agent's own STUN traffic from a local candidate.
  void queue_transmit(size_t candidate, const SocketAddress& destination, Bytes bytes);
  void select_valid_pair(size_t valid, Instant now);
  // Steps of a restart, and of new far-end credentials.
  void keep_selected_as_previous();
  void forget_remote_generation();
  void serve_held_checks(Instant now);
  // Steps of the above.
  void check_succeeded(const CheckTransaction& check, const StunMessage& response, Instant now);
  void check_failed(uint32_t pair_id, bool use_candidate, const PathOutcome& outcome, Instant now);
  void role_conflict(const CheckTransaction& check, Instant now);
  void consent_response(const CheckTransaction& check, bool symmetric, const StunMessage& response, Instant now);
  void switch_role_on_conflict(const CheckTransaction& check);
  ReceiveOutcome relay_input(size_t relay, const TurnInput& input, ByteSpan bytes, Instant now);
  // What a released relay still takes: its server's answers to its client.
  ReceiveOutcome released_relay_input(size_t relay, ByteSpan bytes, Instant now);
  void answer_request(size_t candidate, const SocketAddress& source, const StunMessage& request, Instant now);

  IceAgent(IceConfig config, IceCredentials credentials, IceRole role, uint64_t tie_breaker);
  void end_of_gathering_test(Instant now);

  // --- the timer step: one step and one deadline per concern -----------------
  std::optional<TransactionId> draw_transaction_id();
  std::optional<Instant> gather_refresh_at(const GatherTransaction& t) const;
  std::optional<Instant> gather_transactions_due() const;
  void step_gather_transactions(Instant now);
  std::optional<Instant> relay_refresh_at(const IceRelay& relay) const;
  std::optional<Instant> relays_due() const;
  void step_relays(Instant now);
  std::optional<Instant> gathering_timeout_due() const;
  void step_retransmissions(Instant now);
  std::optional<Instant> failure_test_at(const IceStream& stream) const;
  std::optional<Instant> stream_failure_due() const;
  void step_stream_failure(Instant now);
  std::optional<size_t> best_valid_pair(size_t stream, uint16_t component) const;
  std::optional<Instant> nomination_at(size_t stream, const IceComponent& component) const;
  std::optional<Instant> nomination_due() const;
  void step_nomination(Instant now);
  bool relay_candidate_in_use(size_t candidate) const;
  bool unused_relay(const IceRelay& relay) const;
  std::optional<Instant> relay_release_due() const;
  void step_relay_release(Instant now);
  std::optional<Instant> held_checks_due() const;

  // A path that consent and keepalives run on: a component's selected pair,
  // or a previous path when `previous` names one.
 public:
  struct ConsentPath {
    size_t stream = 0;
    uint16_t component = 1;
    std::optional<size_t> previous{};
    Instant expires{};
    std::optional<Instant> next_check{};
    std::optional<Instant> last_sent{};
    size_t local = 0;
    SocketAddress remote{};
    const IceCredentials* remote_credentials = nullptr;
    std::string_view local_ufrag{};
  };

 private:
  // The path the key names, when consent runs on it.
  std::optional<ConsentPath> consent_path(PathKey key) const;
  std::optional<Instant> keepalive_at(const ConsentPath& path) const;
  // Writes the path's next instant on the board, or takes it off.
  void refresh_path(PathKey key);
  // Writes every path afresh: after a selection, a failure or a restart.
  void refresh_paths();
  std::optional<Instant> paths_due() const;
  void step_paths(Instant now);
  void path_sent(const ConsentPath& path, Instant now);
  // Marks the path consent-lost, drops its outstanding consent checks and
  // queues ConsentLost.
  void lose_consent(size_t stream, uint16_t component, std::optional<size_t> previous);

  // Where a check goes and what it carries besides the agent's own fields.
  struct CheckTarget {
    size_t stream = 0;
    uint16_t component = 1;
    size_t local_candidate = 0;
    SocketAddress remote{};
    const IceCredentials& remote_credentials;
    std::string_view local_ufrag{};
    CheckKind kind = CheckKind::Connectivity;
    Duration rto{};
    uint32_t pair_id = 0;
    bool use_candidate = false;
    bool previous = false;
  };
  // Builds the request, queues it and records the check; false when the
  // request cannot be built.
  bool send_check(const CheckTarget& target, const TransactionId& id, Instant now);
  bool may_check(const CandidatePair& pair) const;
  void step_paced(Instant now);
  bool start_next_gathering(Instant now);
  std::optional<uint32_t> best_waiting_pair(size_t stream) const;
  void unfreeze_pairs(size_t stream);
  std::optional<uint32_t> next_pair_to_check(size_t stream);
  bool send_paced_check(Instant now);
};

}  // namespace tovrek::nat
