#pragma once
// The stack's media half: the calls' media sessions and their records, the
// media settings calls start from, the health counters, the log, and the
// single join between the user agent's events and the media side that each
// poll runs until it answers nothing. Touched only with the stack mutex held.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek/engine/call_defaults.hpp"
#include "tovrek/engine/call_reactions.hpp"
#include "tovrek/engine/farewells.hpp"
#include "tovrek/engine/health_counters.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/engine/network_side.hpp"
#include "tovrek/engine/recording_server.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/session/media_tables.hpp"

namespace tovrek::core {
class Endpoint;
}  // namespace tovrek::core

namespace tovrek::ua {
struct Event;
}  // namespace tovrek::ua

namespace tovrek::engine {

// The override bytes' "not set" values: the account takes the stack's toggle.
inline constexpr uint8_t kRtcpXrNotOverridden = 2;
inline constexpr uint8_t kSpareToggleNotOverridden = 255;

// An account's media overrides. The two bytes override the further media
// toggles of MediaSettings, each unless it holds its "not set" value.
struct AccountEntry {
  std::optional<std::vector<session::SrtpSuite>> srtp_suites;
  uint8_t rtcp_xr_override = kRtcpXrNotOverridden;         // MediaSettings::rtcp_xr_toggle
  uint8_t spare_toggle_override = kSpareToggleNotOverridden;  // MediaSettings::spare_toggle
  bool recording_in_clear = false;  // an encrypted call may be recorded to a server unencrypted
};

// What the host set on a call beside its negotiation; kept even before the
// call has media, which picks it up when it is created.
struct CallControls {
  std::optional<session::ConsentTone> consent_tone;
  std::optional<session::DtmfDetection> dtmf_detection;  // none: the stack's
  std::optional<session::ProgressConfig> progress;       // none: never asked
};

// A datagram a call's ICE prepared before its session wants sent.
struct PendingStun {
  uint32_t call = 0;
  Bytes bytes;
  SocketAddress local;
  SocketAddress destination;
};

// Who takes STUN that reached a call's socket: a media session, the ICE
// agents of calls without one yet, or nobody.
struct StunOwner {
  struct Session {
    uint32_t call = 0;
    std::shared_ptr<session::SharedMediaSession> session;
  };
  struct PendingIce {};
  struct None {};
  std::variant<None, Session, PendingIce> value;
};

// What the bytes of a call's TURN connection came to.
enum class TurnStreamTaken : uint8_t { NotTaken, Done };

// Where the decision lines of one diagnostic record stopped: absent for the
// endpoint's own record, else the record's Call-ID.
using DecisionSource = std::optional<std::string>;


// A call's media record as the stack's defaults start it.
session::CallEntry new_call_entry(const CallDefaults& defaults);

struct Engine {
  Engine(session::MediaSettings defaults, ByteSpan media_seed)
      : media_defaults(std::move(defaults)), media(media_seed) {}

  session::MediaSettings media_defaults;
  CallDefaults call_defaults;
  // Sessions by call id, the calls' media records, the engine's own queue of
  // media events and the ready list the sessions wake it through.
  session::MediaTables media;
  std::map<uint32_t, AccountEntry> accounts;
  std::map<uint32_t, CallControls> calls;
  HealthCounters counters;
  std::shared_ptr<LogState> log;
  std::map<DecisionSource, uint64_t> decision_cursors;
  RtpPortPool rtp_ports;
  std::optional<ua::WallClock> media_wall_clock;

  NetworkSide network;
  FarewellQueues farewells;
  // Recordings to recording servers, by the recording dialog's call id.
  std::map<uint32_t, RecordingSession> recording_sessions;

  // STUN for calls: routed to a session, to ICE prepared before it, or kept
  // as an early check when it is an authentic check for such a call.
  bool receive_stun(const SocketAddress& to, const SocketAddress& from, ByteSpan bytes, Instant now);
  bool deliver_to_pending_flows(const SocketAddress& to, const SocketAddress& from, ByteSpan bytes, Instant now);
  std::optional<PendingStun> poll_stun();
  StunOwner stun_owner(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes);
  // A new session takes the checks kept for its socket.
  void take_early_checks(uint32_t call, Instant now);
  // The ICE and media timers of every call: pacing and nomination, DTLS
  // retransmissions, text, the stall watchdog. Only the due sessions run.
  void handle_timeout(Instant now);
  // The earliest deadline of the media sessions and of the ICE agents of
  // calls without a session yet; none when nothing is scheduled.
  std::optional<Instant> next_deadline() const;
  // Bytes of a call's TURN connection; a framing error ends the relays on it.
  Result<TurnStreamTaken, nat::TurnStreamError> turn_stream_receive(const SocketAddress& socket, ByteSpan bytes,
                                                                    Instant now);
  void turn_stream_closed(const SocketAddress& socket, Instant now);
  bool media_uses_socket(const SocketAddress& socket);
  // Whether the pair negotiates another kind of keying (none, SDES, DTLS-SRTP)
  // than the call's session runs; false without a session or a negotiation.
  bool keying_kind_changes(uint32_t call, const core::sdp::SessionDescription& answer,
                           const core::sdp::SessionDescription& offer);

  // Keeps the stack's log for every line the engine writes.
  void set_log(std::shared_ptr<LogState> state) { log = std::move(state); }
  // The wall clock sender reports are dated by, handed to every session.
  void set_media_wall_clock(ua::WallClock clock);
  const AccountEntry* account_entry(uint32_t account) const;
  const session::CallEntry* call_entry(uint32_t call) const { return media.call_entry(call); }

  // The media side of one agent event; what the call's signalling is to do
  // about it is appended to `reactions`, in order (the endpoint only draws a
  // new call's random values). A digit that came by SIP INFO becomes a
  // DigitReceived of its call on the engine's own queue. What the recordings
  // send for it follows (recording_sends).
  void handle_call_event(const ua::Event& event, core::Endpoint& endpoint, std::vector<CallReaction>& reactions,
                         Instant now);
  // What the event means for the call's media, before the host hears of it.
  void apply_call_event(const ua::Event& event, core::Endpoint& endpoint, std::vector<CallReaction>& reactions,
                        Instant now);
  // What the agent made of a reaction handle_call_event appended.
  void file_reaction(CallReaction reaction, const ReactionOutcome& outcome, Instant now);
};

// The next media event for the host, counted and logged: the engine's own
// queue first, then one event per ready session in turn; none when both are
// empty.
std::optional<session::CallMediaEvent> next_media_event(Engine& engine, Instant now);
// One event the stack took off the agent's queue, before the host hears of
// it: counted, logged and acted on by the calls' media, its reactions
// appended to `reactions`. False when the host is not to hear of it: a digit
// that came by SIP INFO leaves as the media event the handler queued.
bool take_agent_event(Engine& engine, const ua::Event& event, core::Endpoint& endpoint,
                      std::vector<CallReaction>& reactions, Instant now);

// The settings a call of that account starts from: the stack's, with the
// account's overrides when all of them are accepted.
session::MediaSettings call_codec_list(const Engine& engine, uint32_t account);

}  // namespace tovrek::engine
