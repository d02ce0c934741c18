/*
 * Computes when a session next needs attention, does the timed work, and reports the paths ICE
 * tried. The deadline is the earliest of what RTCP, the stall watchdog, DTLS, ICE and text ask
 * for, and a part with nothing pending adds no candidate. The timer step runs DTLS, ICE, text and
 * the watchdog on every call, not just the one that came due. Deadline and watchdog share the same
 * silence calculation, so a wake-up for a stall finds it due.
 */
#include "tovrek/session/session_timers.hpp"

#include <array>

#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/dtls_flow.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/turn_handoff.hpp"

namespace tovrek::session {
namespace {

// An empty candidate leaves `best` alone, so callers can pass a part's result without testing it.
void take_earliest(std::optional<Instant>& best, std::optional<Instant> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// A G.729 decoder whose last frame was comfort noise: the far end is in DTX.
bool g729_in_dtx(const CodecState& codec) {
  const auto* g729 = std::get_if<G729CodecState>(&codec.state());
  return g729 && g729->codec && !g729->codec->decoder.previous_frame_active;
}

bool watchdog_armed(const MediaSession& s) {
  return s.timers.stall_after && receives(s.negotiated.direction) && !s.timers.stalled;
}

// Silence is counted from the last packet; in DTX from `watch_from` when that is later.
Instant silence_from(const MediaSession& s) {
  // With a 10 s limit, a last packet at 100 s and `watch_from` at 105 s, the stall falls at 115 s
  // in DTX and at 110 s otherwise.
  if (g729_in_dtx(s.codec) && s.timers.watch_from > s.timers.last_received_at) return s.timers.watch_from;
  return s.timers.last_received_at;
}

std::optional<Instant> rtcp_candidate(const MediaSession& s) {
  if (std::holds_alternative<rtp::SrtpAwaitingKeys>(s.rtp.srtp()) || !rtcp_has_destination(s)) return std::nullopt;
  if (!capture_path_ready(s)) return std::nullopt;  // ICE has not chosen a path yet
  // The RTCP deadline is counted from its own origin, so its offset is added to the session's
  // start to get a time the host can wait for.
  return s.timers.started_at.checked_add(s.rtcp.next_deadline(s.rtp).since_origin());
}

std::optional<Instant> dtls_candidate(const DtlsFlow& flow) {
  const auto state = flow.endpoint->state();
  // An endpoint that has ended asks for no wake-up, even if its give-up time was never handled.
  if (state == dtls::EndpointState::Closed || state == dtls::EndpointState::Failed) return std::nullopt;
  std::optional<Instant> best = flow.endpoint->next_timeout();
  // The give-up time counts only while the handshake is open and the deadline unhandled; otherwise
  // a time already past would keep waking the host.
  if (!flow.deadline_handled && !flow.handshake_done()) take_earliest(best, flow.give_up_at);
  return best;
}

void run_ice(MediaSession& s, Instant now) {
  if (auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    if (!full->agent) return;
    // Transaction ids are supplied before the timeout runs, so the checks it starts have ids to
    // use.
    fill_transaction_ids(*full->agent, full->generator);
    full->agent->handle_timeout(now);
  } else if (!std::holds_alternative<SessionIce::Lite>(s.ice.value)) {
    return;
  }
  // Reached by a full agent after its timers and by the lite side, which has no timer step here
  // but may still have events to apply.
  apply_ice_events(s);
}

void run_text(MediaSession& s, Instant now) {
  if (!s.text_stream.state) return;
  s.text_stream.state->expire(now);
  while (auto received = s.text_stream.state->pop_event())
    s.events.push(MediaEvent{MediaEvent::TextReceived{std::move(received->text), received->missing}});
}

void run_watchdog(MediaSession& s, Instant now) {
  if (!watchdog_armed(s)) return;
  if (now - silence_from(s) < *s.timers.stall_after) return;
  // Disarms the watchdog, so one silence raises one event and next_deadline stops offering a stall
  // time until the flag is cleared.
  s.timers.stalled = true;
  // The reported length runs from the last packet even when DTX moved the start of the count: in
  // the 115 s case above it is 15 s, not 10.
  s.events.push(MediaEvent{MediaEvent::Stalled{now - s.timers.last_received_at}});
}

void full_agent_rows(const SessionIce::Full& full, std::vector<PathRow>& rows) {
  for (const nat::PairReport& pair : full.agent->checked_pairs_report(full.stream)) {
    PathRow row;
    row.local = pair.local;
    row.remote = pair.remote;
    row.priority = pair.priority;
    row.outcome = path_pair_outcome(pair.outcome);
    // The code stays 0 for outcomes other than a refusal or a relay error.
    if (pair.outcome.kind == nat::PathOutcome::Kind::Refused) row.error_code = pair.outcome.code;
    if (pair.outcome.kind == nat::PathOutcome::Kind::RelayError)
      row.error_code = relay_failure_code(pair.outcome.relay_error);
    row.local_kind = static_cast<uint8_t>(pair.local_type);
    row.remote_kind = static_cast<uint8_t>(pair.remote_type);
    rows.push_back(row);
  }
  for (const nat::RelayReport& relay : full.agent->relays_report()) {
    PathRow row;
    row.kind = PathRow::Relay;
    row.local = relay.relayed;
    row.remote = relay.server;
    row.outcome = path_relay_outcome(relay.status);
    if (relay.error) row.error_code = relay_failure_code(*relay.error);
    // For a refused or lost relay the detail is the alternate address when the server redirected
    // the client, and otherwise the server itself.
    if (relay.status == nat::RelayStatus::RelayRefused || relay.status == nat::RelayStatus::RelayLost)
      row.error_detail = relay.error && relay.error->kind == nat::TurnClientError::Kind::Redirected
                             ? relay.error->alternate
                             : relay.server;
    row.local_kind = static_cast<uint8_t>(nat::CandidateType::Relayed);
    rows.push_back(row);
  }
}

}  // namespace

uint16_t path_pair_outcome(const nat::PathOutcome& outcome) {
  // The swap works on the enum's numeric values: 0 becomes 2, 2 becomes 0, and 3 stays 3.
  // Reordering the enum would change what the rows say.
  const auto kind = static_cast<uint16_t>(outcome.kind);
  if (kind == 0) return 2;
  if (kind == 2) return 0;
  return kind;
}

uint16_t path_relay_outcome(nat::RelayStatus status) {
  // Indexed by the status's numeric value, so the table must follow the enum's order: status 1
  // gives 11, and a value past the end gives 0.
  static constexpr std::array<uint16_t, 6> kRowOutcomes{2, 11, 0, 12, 9, 13};
  const auto i = static_cast<size_t>(status);
  return i < kRowOutcomes.size() ? kRowOutcomes[i] : 0;
}

std::optional<Instant> MediaSession::next_deadline() const {
  std::optional<Instant> best;
  take_earliest(best, rtcp_candidate(*this));
  // watchdog_armed has already checked that `stall_after` is set, which makes the dereference
  // valid.
  if (watchdog_armed(*this)) take_earliest(best, silence_from(*this).checked_add(*timers.stall_after));
  if (keying.dtls) take_earliest(best, dtls_candidate(*keying.dtls));
  // During a change of DTLS association both flows can be present, and the earlier of their
  // deadlines counts.
  if (keying.dtls_next) take_earliest(best, dtls_candidate(*keying.dtls_next));
  if (keying.dtls_sources) take_earliest(best, dtls_sources_deadline(*this));
  if (const auto* full = std::get_if<SessionIce::Full>(&ice.value); full && full->agent)
    take_earliest(best, full->agent->poll_timeout());
  if (text_stream.state) take_earliest(best, text_stream.state->next_deadline());
  return best;
}

void MediaSession::poll_step(Instant now) {
  dtls_session_tick(*this, now);
  run_ice(*this, now);
  run_text(*this, now);
  run_watchdog(*this, now);
}

std::vector<PathRow> path_candidates_body(const MediaSession& s) {
  std::vector<PathRow> rows;
  if (const auto* full = std::get_if<SessionIce::Full>(&s.ice.value)) {
    if (full->agent) full_agent_rows(*full, rows);
  } else if (const auto* lite = std::get_if<SessionIce::Lite>(&s.ice.value)) {
    // Component 1 is RTP; until the responder has a pair for it, the report is empty.
    const auto chosen = lite->responder ? lite->responder->component(1) : std::nullopt;
    // The values are positional and must follow PathRow's field order; the first 0 is the priority
    // and the next the outcome.
    if (chosen) rows.push_back(PathRow{chosen->local, chosen->remote, 0, 0, 0, std::nullopt, PathRow::Pair, 0,
                                       PathRow::kNoCandidate});
  }
  return rows;
}

}  // namespace tovrek::session
