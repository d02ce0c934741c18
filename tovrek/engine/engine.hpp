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
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/engine/settings.hpp"
#include "tovrek/session/media_tables.hpp"

namespace tovrek::engine {

// What `tovrek_stack_counters` reports. All but active_calls only grow;
// every change saturates.
struct HealthCounters {
  uint64_t registrations_attempted = 0;
  uint64_t registrations_succeeded = 0;
  uint64_t registrations_failed_rejected = 0;
  uint64_t registrations_failed_bad_credentials = 0;
  uint64_t registrations_failed_unreachable = 0;
  uint64_t registrations_failed_redirected = 0;
  uint64_t calls_ended_local_hangup = 0;
  uint64_t calls_ended_remote_hangup = 0;
  uint64_t calls_ended_refused = 0;
  uint64_t calls_ended_cancelled = 0;
  uint64_t calls_ended_unreachable = 0;
  uint64_t calls_ended_fork_lost = 0;
  uint64_t calls_ended_abandoned = 0;
  uint64_t calls_ended_expired = 0;
  uint64_t media_gaps = 0;
  uint64_t jitter_buffer_events = 0;
  uint64_t stream_transport_wanted = 0;
  uint64_t active_calls = 0;
  bool operator==(const HealthCounters&) const = default;
};

// An account's media overrides.
struct AccountEntry {
  std::optional<std::vector<SrtpSuite>> srtp_suites;
  uint8_t media_toggle_a = 2;    // 2: not set
  uint8_t media_toggle_b = 255;  // 255: not set
};

// What the host set on a call beside its negotiation; kept even before the
// call has media, which picks it up when it is created.
struct CallControls {
  std::optional<ConsentTone> consent_tone;
  DtmfDetection dtmf_detection = DtmfDetection::Automatic;
  bool sdes_in_clear_warned = false;
};

// Where the decision lines of one diagnostic record stopped: absent for the
// endpoint's own record, else the record's Call-ID.
using DecisionSource = std::optional<std::string>;

struct Engine {
  Engine(MediaSettings defaults, ByteSpan media_seed) : media_defaults(std::move(defaults)), media(media_seed) {}

  MediaSettings media_defaults;
  // Sessions by call id, the calls' media records, the engine's own queue of
  // media events and the ready list the sessions wake it through.
  MediaTables media;
  std::map<uint32_t, AccountEntry> accounts;
  std::map<uint32_t, CallControls> calls;
  HealthCounters counters;
  std::shared_ptr<LogState> log;
  std::map<DecisionSource, uint64_t> decision_cursors;
  RtpPortPool rtp_ports;

  // Keeps the stack's log for every line the engine writes.
  void set_log(std::shared_ptr<LogState> state) { log = std::move(state); }
  const AccountEntry* account_entry(uint32_t account) const;
  const CallEntry* call_entry(uint32_t call) const { return media.call_entry(call); }

  // The media side of one agent event. A digit that came by SIP INFO
  // becomes a DigitReceived of its call on the engine's own queue.
  void handle_call_event(const ua::Event& event, ua::Agent& agent, Instant now);
};

struct EngineStepItem {
  struct Media {
    uint32_t call = 0;
    MediaEvent event;
  };
  struct Agent {
    ua::Event event;
  };
  struct Nothing {};
  std::variant<Nothing, Media, Agent> value;
};

// One item for the host: the engine's own media events first, then one media
// event per ready session in turn, then one agent event once the media side
// acted on it; with none left, the endpoint's decision lines at debug.
EngineStepItem engine_event_step(Engine& engine, ua::Agent& agent, Instant now);

// The settings a call of that account starts from: the stack's, with the
// account's overrides when all of them are accepted.
MediaSettings call_codec_list(const Engine& engine, uint32_t account);

}  // namespace tovrek::engine
