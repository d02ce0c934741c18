#pragma once
// One SIP stack with its media: the user agent, the media engine and what
// binds them to the host's transports, NAT servers and network tests. It
// takes no lock and never calls the host; its owner calls it under the
// stack's mutex.
//
// Its methods are of these kinds:
// - inputs: what arrived from outside, at `now` (receive_datagram,
//   receive_stream, receive_stun, turn_receive, stream_closed,
//   transport_failed, resolved, looked_up, and the machine's and network's
//   changes: suspending, resumed, network_changed...);
// - commands: the host's requests on calls, accounts, subscriptions,
//   messages, NAT traversal, RTP ports and network tests, each acting at
//   `now` and answered at once (a refusal sends nothing);
// - command surfaces: borrowed views of the agent's usages;
// - queries: const reads of what the stack holds (call_state, counters,
//   state_text...), which change nothing;
// - outputs: the one poll round (poll_events), the queued messages
//   (poll_transmit / transmit_sent, poll_stun_transmit / stun_transmit_sent)
//   and when it is next due (next_deadline).
//
// Once next_deadline has passed (and after any input or command), a host
// polls in this order: poll_events, which runs the due timers and hands out
// every event due in its fixed order; next_deadline, for when to poll
// again; then poll_transmit until it gives nothing and poll_stun_transmit
// until it gives nothing, as after every input and command.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/diag/recording.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/pins.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/admission.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/lifecycle/link_state.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek-ua/transfer/referral.hpp"
#include "tovrek/engine/call_defaults.hpp"
#include "tovrek/engine/health_counters.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/consent_tone.hpp"
#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/session/stream_encryption.hpp"
#include "tovrek/session/turn_handoff.hpp"
#include "tovrek/stack/account_extras.hpp"
#include "tovrek/stack/call_refusals.hpp"
#include "tovrek/stack/calls_on_media.hpp"
#include "tovrek/stack/event.hpp"
#include "tovrek/stack/nat_side.hpp"
#include "tovrek/stack/network_tests.hpp"
#include "tovrek/stack/transport_failures.hpp"
#include "tovrek/stack/transports.hpp"

namespace tovrek::ua {
class Agent;
struct HeldConference;
struct LinkFailure;
class AnnounceCommands;
class CallCommands;
class KeepaliveCommands;
class LifecycleCommands;
class LocationCommands;
class MessageCommands;
class ProbeCommands;
class PublicationCommands;
class RegistrationCommands;
class SubscriptionCommands;
class TransferCommands;
class VerificationCommands;
}  // namespace tovrek::ua

namespace tovrek::local_conference {
class LocalConference;
}  // namespace tovrek::local_conference

namespace tovrek::engine {
struct Engine;
struct RecordConfig;
}  // namespace tovrek::engine

namespace tovrek::stack {

// The transport number of the main transport, bound when the stack is made.
inline constexpr uint32_t kMainTransport = 0;

// What a stack is made from, besides its user agent.
struct StackConfig {
  core::Transport transport = core::Transport::Udp;  // the main transport's
  SocketAddress bind_address;                        // the main transport's local address
  session::MediaSettings media;
  ByteSpan media_seed;
  std::optional<engine::RtpPortRange> rtp_ports;
  engine::CallDefaults call_defaults;  // what every call's media starts from
  std::shared_ptr<engine::LogState> log;
};

class Stack {
 public:
  Stack(ua::Agent agent, StackConfig config);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack();

  // The earliest of the agent's, the NAT side's, the network tests' and the
  // calls' media deadlines; none when nothing is scheduled.
  std::optional<Instant> next_deadline() const;

  // -- command surfaces --
  // The agent's usages as the host commands them, each a view borrowed for
  // one command and dropped (`stack.call_commands().hangup(call, now)`).
  // Calls: ringing, answering, refusing, redirecting, ending, hold and
  // resume, digits by INFO, header fields, the conference focus, and the
  // host's reads of a call.
  ua::CallCommands call_commands();
  // Transfers (blind, consultation, attended) and referral settings.
  ua::TransferCommands transfer_commands();
  // Caller verification's certificates.
  ua::VerificationCommands verification_commands();
  // Calls announced to an account before they arrive.
  ua::AnnounceCommands announce_commands();
  // Bindings and their readings, subscriptions, MESSAGE, presence and
  // quality reports, name lookups, probes, the keep-alive interval, and
  // what the host sees of the machine and its network.
  ua::RegistrationCommands registration_commands();
  ua::SubscriptionCommands subscription_commands();
  ua::MessageCommands message_commands();
  ua::PublicationCommands publication_commands();
  ua::LocationCommands location_commands();
  ua::ProbeCommands probe_commands();
  ua::KeepaliveCommands keepalive_commands();
  ua::LifecycleCommands lifecycle_commands();

  // -- calls --
  // The host's commands on calls, by the agent's call ids; the ABI reads the
  // arguments and answers with handles. Each acts at `now`.
  Result<ua::CallHandle, ua::Error> place(ua::AccountId account, ua::CallRequest request, Instant now);
  // Answers a received transfer with a call the host placed; a referral
  // is refused, since it asks this end to place the call it names.
  Result<void, PlacedTransferRefusal> accept_transfer_placed(ua::CallHandle call, ua::CallHandle placed, Instant now);
  // Places the call a received referral names, with the application's offer.
  ReferralPlacement<ua::Error> accept_referral(ua::CallHandle referral, ua::SharedText offer,
                                               const ua::ReferralCallOptions& options, Instant now);
  // What a call's media starts from: the stack's defaults under its
  // policies with the account's codecs, and the account's codec order (the
  // stack's without an account).
  session::CallMediaSettings call_media_defaults(std::optional<ua::AccountId> account) const;
  session::MediaSettings call_codecs(std::optional<ua::AccountId> account) const;
  // The TURN relay the stack allocated for a media socket, handed to the
  // call that takes the socket; none without one.
  std::optional<session::TurnRelayHandoff> take_call_relay(const SocketAddress& socket);
  // Refuses a transfer or referral the far end asked for; whether a
  // referral it named is gone afterwards, refused or not.
  struct ReferralRefusal {
    Result<void, ua::Error> sent;
    bool referral_ended = false;
  };
  ReferralRefusal reject_transfer(ua::CallHandle call, core::StatusCode status, Instant now);
  // A received call the host was never told of (its event was dropped):
  // refused at once with a 503 asking for a retry, and ended.
  Result<void, ua::Error> refuse_unheard_call(ua::CallHandle call, Instant now);
  // The host's answer to the far end's change on a call it describes itself;
  // a call whose media this stack runs has had its answer already. The
  // answer or status is none when the host gave none, refused after that.
  Result<void, SessionAnswerRefusal> accept_session(ua::CallHandle call, std::optional<core::SharedBytes> answer,
                                                    Instant now);
  Result<void, SessionAnswerRefusal> reject_session(ua::CallHandle call, std::optional<core::StatusCode> status,
                                                    Instant now);
  // New offers of this end's own on a call whose media this stack runs (a
  // new address on a port of the RTP range); a refusal of the agent's names
  // the cause the agent gives for not taking a change now.
  Result<void, ReofferRefusal> change_codecs(ua::CallHandle call, std::string_view codecs, Instant now);
  Result<void, ReofferRefusal> media_readdress(ua::CallHandle call, const SocketAddress& media,
                                               std::optional<SocketAddress> mapped, Instant now);
  Result<void, ReofferRefusal> restart_ice(ua::CallHandle call, Instant now);
  // Digits in the call's media, as telephone events where agreed or
  // (`as_tones`) as tones in the audio; none when the call has no media
  // session to put them in.
  std::optional<Result<void, session::MediaError>> send_dtmf_in_media(ua::CallHandle call, std::string_view keys,
                                                                      Duration duration, bool as_tones);
  Result<void, session::MediaError> detect_progress(ua::CallHandle call, const session::ProgressConfig& config);
  Result<void, session::MediaError> set_consent_tone(ua::CallHandle call,
                                                     const std::optional<session::ConsentTone>& tone);
  Result<void, session::MediaError> set_dtmf_detection(ua::CallHandle call, session::DtmfDetection mode);
  Result<void, session::MediaError> join(ua::CallHandle call, ua::CallHandle other);
  Result<void, session::MediaError> leave(ua::CallHandle call);
  // The recording session's own call id.
  Result<ua::CallHandle, session::MediaError> record_to(ua::CallHandle recorded, engine::RecordConfig config,
                                                        Instant now);
  Result<void, session::MediaError> stop_recording_to(ua::CallHandle recorded, Instant now);
  // Whether this stack runs the call's media (it was placed or answered
  // with a media address of its own) and so writes its descriptions.
  bool runs_media(ua::CallHandle call) const;
  // Whether the id names a referral still waiting for the application: a
  // request to place a call rather than a call.
  bool is_referral(ua::CallHandle id);
  // Who the call is between, when the agent can tell.
  std::optional<ua::CallIdentity> call_identity(ua::CallHandle call);
  // The agent's phase of the call; none when the id names a referral.
  std::optional<uint8_t> call_phase(ua::CallHandle call);
  // How the call is held, from the first completed exchange on.
  std::optional<ua::Hold> hold_state(ua::CallHandle call);
  // The call's diagnostic record as JSON; none before the call has a
  // diagnostic identity.
  std::optional<std::string> record_json(ua::CallHandle call) const;

  // -- accounts, subscriptions, messages --
  // Accounts. Adding draws the account's ids and keeps its media settings
  // beside it; adding and removing send nothing.
  ua::AccountId add_account(ua::AccountConfig account, const AccountExtras& extras);
  void remove_account(ua::AccountId id);
  const ua::AccountConfig* account(ua::AccountId id) const;
  const std::optional<ua::WallClock>& wall_clock() const;

  // The account's credentials and transport, which the agent keeps; a
  // rebound account's Contact then takes the known mappings of the
  // signalling sockets (as refresh_reachable_addresses).
  Result<void, ua::Error> set_access_token(ua::AccountId id, std::optional<std::string_view> token);
  Result<void, ua::Error> rebind_account(ua::AccountId id, core::TransportId transport, SocketAddress remote,
                                         core::Uri contact, Instant now);
  // The account's TLS pin; none for an account without one or no account.
  std::optional<core::CertificatePin> tls_pin(ua::AccountId id) const;

  // The account's presence withdrawn. False when the account has published no presence to withdraw.
  Result<bool, ua::Error> unpublish_presence(ua::AccountId id, Instant now);

  // What the event conversion reads back of a binding or subscription:
  // the state bytes (255 for an unknown one) and the conference a
  // subscription was told of.
  uint8_t registration_state(ua::AccountId id) const;
  uint8_t subscription_state(ua::SubscriptionHandle id);
  const ua::HeldConference* subscription_conference(ua::SubscriptionHandle id);

  // -- receive, transmit, transports, NAT, network --
  // The host's transports, by its transport numbers (kMainTransport and
  // those it bound). The protocol one speaks; none for a number not bound.
  std::optional<core::Transport> transport_protocol(uint32_t transport) const;
  // A datagram that arrived on `to` (none: on the transport's own socket).
  // An answer of the NAT side's servers on a signalling socket is theirs;
  // anything else is traced and goes to the agent.
  Result<void, ReceiveError> receive_datagram(uint32_t transport, const SocketAddress& from,
                                              std::optional<SocketAddress> to, ByteSpan bytes, Instant now);
  // Bytes read from a stream transport, each framed message traced. A
  // stream that carries something no message starts with is refused and
  // its failure recorded for the next poll.
  Result<void, ReceiveError> receive_stream(uint32_t transport, ByteSpan bytes, Instant now);
  // The next message to send, kept at the head of the line until
  // `transmit_sent`: a message the host had no room for comes first, then
  // the signalling sockets' STUN requests, then the agent's messages. Null
  // when there is nothing to send.
  const core::OutboundMessage* poll_transmit();
  // The message `poll_transmit` gave went out at `now`: traced and dropped.
  void transmit_sent(Instant now);
  // Binds `transport`, speaking `protocol`, on `local`; a `remote` makes it
  // a connection. Binding the main transport moves the stack's own address.
  Result<void, core::InputError> bind_transport(uint32_t transport, core::Transport protocol,
                                                const SocketAddress& local, std::optional<SocketAddress> remote,
                                                Instant now);
  // A stream transport the host closed, and a transport's failure the host
  // reported; `report` is what the next poll raises, its protocol filled in
  // here. A failure of a number not bound is taken only while requests
  // wait or a connection flow was started.
  Result<void, ReceiveError> stream_closed(TransportFailureRecord report, Instant now);
  Result<void, ReceiveError> transport_failed(TransportFailureRecord report, core::TransportFailureReason reason,
                                              Instant now);
  // The host's answer to a dialog's request to resolve its next hop.
  void resolved(core::DialogHandle dialog, std::span<const SocketAddress> addresses,
                std::optional<core::Transport> transport);

  // NAT traversal. Starts asking `stun_server` (then the fallbacks), with a
  // relay on `turn`, keeping the signalling sockets mapped.
  void enable_nat(const SocketAddress& stun_server, std::span<const SocketAddress> fallbacks,
                  const std::optional<TurnServer>& turn, Instant now);
  // A new list of STUN servers: the first starts the NAT side, an empty one
  // ends it (the accounts' Contacts back at the local addresses).
  Result<void, NatRefusal> set_stun_servers(std::span<const SocketAddress> servers, Instant now);
  // Keeps a media socket mapped (and relayed, with a TURN server), or stops.
  Result<void, NatRefusal> nat_map(const SocketAddress& local, Instant now);
  Result<void, NatRefusal> nat_unmap(const SocketAddress& local, Instant now);
  // A media socket's mapping and relay end, unless it is a signalling socket.
  void release_socket_mapping(const SocketAddress& local, Instant now);
  // A datagram on a media socket from a server or a call's peer.
  Result<void, NatRefusal> receive_stun(const SocketAddress& from, const SocketAddress& local, ByteSpan bytes,
                                        Instant now);
  // The next datagram for a media socket, kept until `stun_transmit_sent`.
  std::optional<StunTransmit> poll_stun_transmit();
  void stun_transmit_sent();
  // The host's TURN connection of a media socket: opened, closed, read.
  Result<void, NatRefusal> turn_connected(const SocketAddress& local, Instant now);
  Result<void, NatRefusal> turn_closed(const SocketAddress& local, Instant now);
  Result<void, NatRefusal> turn_receive(const SocketAddress& local, ByteSpan bytes, Instant now);
  // Every mapping request the NAT side queued to its road, the relays'
  // messages to the relay queue.
  void route_nat_traffic();
  // The accounts on `transport` whose Contact carries `from` move to `to`;
  // how many moved, saturated to 32 bits.
  uint32_t apply_signalling_mapping(uint32_t transport, const SocketAddress& from, const SocketAddress& to,
                                    Instant now);
  // Every signalling socket's known mapping applied to the accounts.
  void refresh_reachable_addresses(Instant now);
  SocketNatStatus socket_nat_status(const SocketAddress& local) const;
  // The transport the TURN server is spoken over; none without one.
  std::optional<engine::TurnTransport> relay_transport() const;

  // RTP port pairs from the stack's range.
  Result<uint16_t, engine::RtpPortReserveError> reserve_rtp_port();
  // False for a port this stack has not reserved.
  bool release_rtp_port(uint32_t port);

  // -- events --
  // The agent's state byte of a call, 255 for an unknown one.
  uint8_t call_state(ua::CallHandle call);
  // The dialog a call's first request built, while the agent keeps it.
  std::optional<core::DialogHandle> call_dialog(ua::CallHandle call);
  // How the WebSocket link on a transport failed, when it did.
  const ua::LinkFailure* link_failure(uint32_t transport) const;
  // How each of a call's media streams is protected; none without a session.
  std::optional<std::vector<session::StreamEncryption>> encryption_report(ua::CallHandle call);
  // -- settings, diagnostics, media --
  // The media settings every call starts from, before an account's.
  const session::MediaSettings& media_defaults() const;
  void set_invite_rate(ua::Rate rate);
  // The host's screening of new INVITEs; none passes every one.
  void set_screen(std::optional<ua::ScreenPolicy> policy);
  // How PASSporTs are judged, and against which wall clock: `clock` moves
  // the agent's (and with `media_too` the media's) clock, none keeps it.
  void set_stir(ua::StirTrust trust, std::optional<ua::WallClock> clock, bool media_too);
  void set_media_wall_clock(ua::WallClock clock);

  // What the health counters of the stack's parts hold.
  struct Counters {
    // New INVITEs refused before they reached a call, by cause.
    struct Screened {
      uint64_t by_policy = 0;
      uint64_t by_rate = 0;
      uint64_t by_crowding = 0;
      uint64_t by_replaces = 0;
    };
    engine::HealthCounters health;
    Screened screened;
    core::EndpointCounters signalling;
  };
  Counters counters() const;
  // The signalling decisions kept for diagnosis, as JSON.
  std::string diagnostics_json() const;
  // The recording of everything the stack receives and sends: started with
  // an optional note. Stopping gives none when nothing was recorded; a
  // recording that could not be produced is dropped and its error given,
  // one that was stays (the next stop gives it again) until cleared.
  void start_recording(std::optional<std::string_view> note);
  using StoppedRecording = Result<const core::FinishedRecording*, core::RecordError>;
  std::optional<StoppedRecording> stop_recording();
  void clear_recording();

  // What only the stack's owner knows, for the state text.
  struct StateTextFacts {
    struct Refusal {
      uint64_t at_ms = 0;
      std::string_view status;
      std::string_view message;
    };
    uint64_t events_dropped = 0;
    uint64_t farewells_dropped = 0;
    uint64_t farewells_waiting = 0;
    uint8_t log_level = 0;
    uint64_t log_suppressed = 0;
    std::vector<Refusal> last_errors;
  };
  // The state text: accounts, calls, media sessions and health counters,
  // then the transports, queues, signalling counters, RTP ports, log and
  // last refusals; redacted with `redactor` and cut to `budget` bytes. A
  // media session busy on another thread is written as busy.
  std::string state_text(const StateTextFacts& facts, diag::Redactor& redactor, size_t budget, Instant now) const;

  // The call's media session, when the stack runs one for it.
  std::shared_ptr<session::SharedMediaSession> media_session(ua::CallHandle call) const;
  // Whether the call's media is joined to another call's.
  bool media_joined(ua::CallHandle call) const;
  // A local conference seeded from the stack's media generator.
  Result<local_conference::LocalConference, session::MediaError> create_local_conference(bool local,
                                                                                         uint32_t sample_rate,
                                                                                         uint64_t max_members);
  // The relays the calls' media gave back, returned to the stack's TURN
  // client.
  void adopt_call_relays(Instant now);
  // The range RTP ports are handed out from; none: any, chosen by the host.
  std::optional<engine::RtpPortRange> rtp_port_range() const;
  // Where a media socket stands with the stack's TURN server.
  enum class MediaRelay : uint8_t {
    NoServer,           // no NAT side or no TURN server
    StreamOpening,      // the stream to the server is not open yet
    AllocationPending,  // the server has not answered yet
    Relayed,
    NotRelayed,
  };
  MediaRelay media_relay(const SocketAddress& socket) const;
  // The transports by number, with their protocols; 0 is the main one.
  const std::map<uint32_t, core::Transport>& bound_transports() const;

  // -- network tests --
  // What a network test the host starts asks for.
  struct NetworkTestRequest {
    // An OPTIONS to the account's server, timed.
    std::optional<ua::AccountId> account;
    // A call to an echo service, measured for `echo_duration` once its
    // media runs.
    std::optional<ua::CallHandle> echo_call;
    Duration echo_duration;
    // A media socket the caller had nat_map keep mapped for the test: its
    // mapping and relay are what the test reports, and the test's end
    // unmaps it. Without one the main transport's socket is reported when
    // the NAT side maps it.
    std::optional<SocketAddress> probe_socket;
    // When the test ends, whatever it still waits for.
    Instant deadline;
  };
  // Starts a test under the next number, which it returns. A refused
  // OPTIONS starts nothing, and the probe socket is unmapped again.
  Result<uint32_t, ua::Error> start_network_test(const NetworkTestRequest& request, Instant now);
  // -- poll --
  // One round at `now`: the timers of what the stack runs are due first (the
  // agent's, the NAT side's, the calls' media), then `sink` is handed
  // everything the host is to learn, in this order: Started on the first
  // poll of the stack's life, the transport failures the host reported, the
  // calls' media events and the agent's events (each first acted on by the
  // calls' media; the RTP port pool swept before each), what the NAT side
  // learnt, the goodbyes of ended calls, and the network tests that are over.
  void poll_events(Instant now, EventSink& sink);

  // -- calls on media --
  // A new call from `account`, the call a received transfer or referral
  // asks for, and an incoming call rung (`ring`) or answered, each with media
  // this stack runs on `media.media`. The call may ask for no less SRTP than
  // its account requires, and its socket must be a port of the RTP range
  // with no STUN answer or TURN relay still outstanding; its settings are
  // none when they would say no more than the defaults. A refusal sends
  // nothing (an answer's focus may be marked already). Relays the calls gave
  // back return to the TURN client either way; a call that goes ahead takes
  // its socket's relay, the socket is no longer kept mapped, and its media is
  // this stack's.
  Result<ua::CallHandle, MediaCallRefusal> place_on_media(ua::AccountId account, ua::CallRequest request,
                                                          const MediaCallRequest& media, Instant now);
  ReferralPlacement<MediaCallRefusal> accept_transfer_on_media(ua::CallHandle referring,
                                                               const ua::ReferralCallOptions& options,
                                                               const MediaCallRequest& media, Instant now);
  Result<void, MediaCallRefusal> answer_on_media(ua::CallHandle call, const MediaCallRequest& media, bool ring,
                                                 Instant now);

 private:
  // The agent and the engine live apart, so that this header names them
  // only; the references are bound for good to what the pointers hold.
  std::unique_ptr<ua::Agent> held_agent_;
  std::unique_ptr<engine::Engine> held_engine_;
  ua::Agent& agent_;
  engine::Engine& engine_;
  // Transport number to protocol; number 0 is the main transport.
  std::map<uint32_t, core::Transport> transports_;
  // Bound numbers the host gave a remote address: connections.
  std::set<uint32_t> connected_transports_;
  // The main transport's local address: where datagrams given no `to` arrived.
  SocketAddress own_address_;
  // A message the host's buffer had no room for, offered before any other.
  std::optional<core::OutboundMessage> held_transmit_;
  // Closes and failures the host reported, raised by the next poll.
  std::vector<TransportFailureRecord> transport_failures_;
  // The calls whose media this stack runs (placed or answered with a media
  // address), until they end.
  std::set<uint32_t> media_calls_;
  // Present while the stack asks STUN servers.
  std::optional<NatSide> nat_;
  NetworkTests network_tests_;
  // The SRTP mode each account was added with (none: the stack's), by
  // account id; its suites and recording toggle are the engine's account entry.
  std::map<uint32_t, std::optional<session::SrtpPolicy>> account_srtp_modes_;
  bool started_ = false;

  // -- settings, diagnostics, media --
  // Tests and benchmarks reach the parts through testing/stack_internals.hpp.
  friend struct StackInternals;

  // -- receive, transmit, transports, NAT, network --
  void disable_nat();
  // Keeps a UDP signalling socket mapped, for as long as it is bound.
  void bind_signalling_socket(uint32_t transport, core::Transport protocol, const SocketAddress& local, Instant now);
  // A datagram from the TURN server or a listed STUN server, offered to the
  // relays and then the server list; whether either took it.
  bool nat_takes_datagram(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now);
  // The next mapping request of a signalling socket, as the UDP message it
  // leaves as.
  std::optional<core::OutboundMessage> take_signalling_stun();

  // -- events --
  // Whether the stack settles an agent event itself, so the host never sees it.
  bool settles_itself(const ua::Event& event);

  // -- network tests --
  // The network tests' step of a poll: every running test advances at
  // `now` (its echo call measured, and hung up once measured), and those
  // that are over or past their deadline leave, in the order they started,
  // their probe sockets no longer kept mapped.
  std::vector<FinishedNetworkTest> step_network_tests(Instant now);

  // -- poll --
  // Marks the stack started; true only the first time.
  bool start();
  // The timers of what the stack runs, in this order: the agent's, the NAT
  // side's, the calls' media.
  void handle_timeout(Instant now);
  // The calls' media events and the agent's, the media's first, until both
  // are drained.
  void hand_out_engine_events(Instant now, EventSink& sink);
  // An agent event the host is to hear of, with what the stack knows of it.
  void hand_out_agent_event(ua::Event& event, EventSink& sink);
  // What the NAT side learnt since the last round.
  void hand_out_nat_events(Instant now, EventSink& sink);
  // The goodbyes of ended calls queued since the last round, when there are
  // any (the idle poll allocates nothing for them).
  void hand_out_farewells(EventSink& sink);

  // -- calls on media --
  // What a call takes from its media socket: the public address STUN
  // learnt for it, and whether the stack holds a TURN relay for it.
  struct MediaSocketState {
    std::optional<SocketAddress> public_address;
    bool relay = false;
  };
  // The account's own SRTP mode; none when it leaves it to the stack.
  std::optional<session::SrtpPolicy> account_srtp_mode(std::optional<ua::AccountId> account) const;
  Result<MediaSocketState, MediaCallRefusal> check_media_socket(const SocketAddress& media) const;
  // The call's settings over its account's (the account's SRTP mode, when
  // it has one, over the stack's); a relay the socket has is taken here.
  Result<std::optional<session::CallMediaSettings>, MediaCallRefusal> media_call_settings(
      std::optional<ua::AccountId> account, const MediaCallRequest& request, const MediaSocketState& socket);
  // The checks, the settings and `offer`: the unchecked step that writes the
  // offer or answer on the media socket and has the agent send it
  // (media_offers.hpp, media_answers.hpp), with the per-call settings or none
  // for the defaults. The relays and the socket are settled after;
  // `answered` names the incoming call a focus is marked on.
  template <class Offer>
  Result<ua::CallHandle, MediaCallRefusal> start_media_call(std::optional<ua::AccountId> account,
                                                            const MediaCallRequest& request,
                                                            std::optional<ua::CallHandle> answered, Instant now,
                                                            Offer&& offer);
};

}  // namespace tovrek::stack
