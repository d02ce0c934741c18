/*
 * Turns the state of the engine and the stack into one plain text. Stack::state_text first formats
 * the lines about transports, queues and ports, then has state_text_items copy values out of the
 * agent and the engine. engine_state_text renders those copies section by section, appends the
 * stack's lines, and passes the whole through the redactor and then the cut. The rows are written
 * from the copies, so formatting them needs no session lock. Redaction and the budget are applied
 * once, at the end, and the helpers before that point produce unredacted text.
 */
#include "tovrek/stack/state_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "tovrek-diag/redact/redact.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/call/state.hpp"
#include "tovrek-ua/registration/state.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/log.hpp"
#include "tovrek/engine/rtp_port_pool.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

// The range is checked before the cast, so to_string is not handed a number above Terminated. The
// 255 that marks a call as gone comes out as "unknown".
std::string call_state_name(uint8_t state) {
  if (state > static_cast<uint8_t>(ua::CallState::Terminated)) return "unknown";
  return ua::to_string(static_cast<ua::CallState>(state));
}

// Where the session sends: the path ICE or the host chose, else the address
// the far end gave, unless that names no host yet (a zero address or port).
std::optional<SocketAddress> session_remote_address(const session::MediaSession& s) {
  // A chosen destination is returned as it stands; the checks for a zero address or port apply to
  // the negotiated address alone.
  if (s.route.destination) return s.route.destination;
  const SocketAddress& given = s.negotiated.remote_address;
  if (given.ip().is_unspecified() || given.port() == 0) return std::nullopt;
  return given;
}

// Gives no figures when the lock is held elsewhere or the session is poisoned, so one stuck call
// cannot hold up the whole text.
std::optional<StateTextItems::MediaFigures> try_session_figures(session::SharedMediaSession& shared, Instant now) {
  std::unique_lock lock(shared, std::try_to_lock);
  // The order matters: poisoned() is asked only once the lock is owned.
  if (!lock.owns_lock() || shared.poisoned()) return std::nullopt;
  const session::MediaSession& s = shared.session();
  const session::StreamStatistics stats = s.statistics(now);
  // The figures are copied out while the lock is held; it is released on return, before the row is
  // written.
  return StateTextItems::MediaFigures{s.codec.codec(), session_remote_address(s), stats.packets_sent,
                                      stats.quality.received, stats.quality.lost};
}

std::string account_row(const StateTextItems::Account& a) {
  return fmt::format("account {}: {}, {}", a.id, ua::registration_state_name(a.registration_state), a.aor);
}

std::string call_row(const StateTextItems::Call& c) {
  std::string row = fmt::format("call {}: {}", c.id, call_state_name(c.state));
  // Left out when the engine had no entry for the call, so the row then ends with the state.
  if (c.media_address) row += fmt::format(", media at {}", to_string(*c.media_address));
  return row;
}

std::string media_session_row(const StateTextItems::MediaSessionRow& m) {
  std::string row = fmt::format("call {}: ", m.call);
  if (!m.figures) return row + "busy on another thread, not waited for";
  const StateTextItems::MediaFigures& f = *m.figures;
  const std::string_view codec = session::codec_info(f.codec).display_name;
  if (f.remote_address)
    return row + fmt::format("{} to {}, sent {}, received {}, lost {}", codec, to_string(*f.remote_address),
                             f.packets_sent, f.received, f.lost);
  return row + fmt::format("{} with no remote address yet, sent {}, received {}, lost {}", codec, f.packets_sent,
                           f.received, f.lost);
}

// The heading counts all the rows, even when fewer are written, so the reader sees the true total.
template <class Row, class Write>
void write_state_section(std::string& out, std::string_view name, const std::vector<Row>& rows, Write&& write) {
  out += fmt::format("{}: {}\n", name, rows.size());
  const size_t shown = std::min(rows.size(), kStateTextRows);
  for (size_t i = 0; i < shown; ++i) {
    out += "  ";
    out += write(rows[i]);
    out += '\n';
  }
  // With 40 rows and a limit of 32, the heading says 40, 32 rows follow, and this line says "...
  // and 8 more".
  if (rows.size() > shown) out += fmt::format("  ... and {} more\n", rows.size() - shown);
}

// The braced list refuses narrowing, so a counter changed to a signed type would fail to compile
// here.
uint64_t wrapping_sum(std::initializer_list<uint64_t> values) {
  uint64_t sum = 0;
  for (uint64_t v : values) sum += v;  // unsigned: wraps at 2^64
  return sum;
}

std::string counters_line(const engine::HealthCounters& c) {
  // Both totals are summed from the reasons printed in brackets after them: 2 rejected and 1
  // unreachable give "failed 3". A new reason has to join the sum, the format string and the
  // arguments together.
  const uint64_t failed =
      wrapping_sum({c.registrations_failed_rejected, c.registrations_failed_bad_credentials,
                    c.registrations_failed_unreachable, c.registrations_failed_redirected});
  const uint64_t ended = wrapping_sum({c.calls_ended_local_hangup, c.calls_ended_remote_hangup, c.calls_ended_refused,
                                       c.calls_ended_cancelled, c.calls_ended_unreachable, c.calls_ended_fork_lost,
                                       c.calls_ended_abandoned, c.calls_ended_expired});
  // Arguments meet their placeholders by position alone, so two counters swapped here would print
  // under each other's names.
  return fmt::format(
      "counters: registrations attempted {}, succeeded {}, failed {} (rejected {}, bad credentials {}, unreachable {}, "
      "redirected {}); calls ended {} (local hangup {}, remote hangup {}, refused {}, cancelled {}, unreachable {}, "
      "fork lost {}, abandoned {}, expired {}); media gaps {}; jitter buffer events {}; stream transport wanted {}; "
      "active calls {}\n",
      c.registrations_attempted, c.registrations_succeeded, failed, c.registrations_failed_rejected,
      c.registrations_failed_bad_credentials, c.registrations_failed_unreachable, c.registrations_failed_redirected,
      ended, c.calls_ended_local_hangup, c.calls_ended_remote_hangup, c.calls_ended_refused, c.calls_ended_cancelled,
      c.calls_ended_unreachable, c.calls_ended_fork_lost, c.calls_ended_abandoned, c.calls_ended_expired,
      c.media_gaps, c.jitter_buffer_events, c.stream_transport_wanted, c.active_calls);
}

// A continuation byte has 10 as its top two bits. In the pair C3 A9, A9 & C0 gives 80 and so
// continues a character, while C3 & C0 gives C0 and starts one.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The lines after the counters: what binds the stack to the host, and what
// only its owner knows.
std::string stack_lines(const std::map<uint32_t, core::Transport>& transports, const core::EndpointCounters& c,
                        const engine::RtpPortPool& rtp_ports, const Stack::StateTextFacts& facts) {
  // Neither this list nor the last errors below are held to kStateTextRows; the final cut is what
  // bounds them.
  std::string out = fmt::format("transports: {}\n", transports.size());
  // Stepped by number, not by the const iterator: its step is a call into
  // the C++ runtime nothing else on a poll makes, bound lazily by the
  // first state text of the process.
  for (auto it = transports.begin(); it != transports.end(); it = transports.upper_bound(it->first)) {
    out += fmt::format("  transport {}: {}\n", it->first, core::to_string(it->second));
  }
  out += fmt::format("queues: events dropped {}, farewells dropped {}, farewells waiting {}\n", facts.events_dropped,
                     facts.farewells_dropped, facts.farewells_waiting);
  out += fmt::format(
      "signalling: requests retransmitted {}, responses retransmitted {}, transactions timed out {}, refused at a "
      "limit {}\n",
      c.requests_retransmitted, c.responses_retransmitted, c.transactions_timed_out, c.requests_refused_at_limit);
  if (auto line = engine::rtp_ports_line(rtp_ports)) {
    out += *line + "\n";
  } else {
    out += "rtp ports: any, chosen by the application\n";
  }
  out += fmt::format("log: {}, {} lines suppressed\n", engine::log_level_name(facts.log_level), facts.log_suppressed);
  out += fmt::format("last errors: {}\n", facts.last_errors.size());
  // The message is written as given; it is redacted later with the rest of the text.
  for (const Stack::StateTextFacts::Refusal& e : facts.last_errors) {
    out += fmt::format("  at {} ms, {}: {}\n", e.at_ms, e.status, e.message);
  }
  return out;
}

}  // namespace

StateTextItems state_text_items(const engine::Engine& engine, ua::Agent& agent, Instant now) {
  StateTextItems items;
  for (ua::AccountId id : agent.account_ids()) {
    const ua::AccountConfig* account = agent.account(id);
    // An account that cannot be found still gets its row, with an empty aor, so the section's
    // count matches the ids the agent listed.
    items.accounts.push_back(
        {id, account ? core::to_string(account->aor) : std::string(), agent.registration_commands().registration_state(id)});
  }

  const ua::CallCommands calls = agent.call_commands();
  for (ua::CallHandle id : calls.call_ids()) {
    // The ids and states come from the agent, the media address from the engine. The engine may
    // have no entry for an id, and the call is then listed without an address.
    const session::CallEntry* entry = engine.call_entry(id);
    items.calls.push_back(
        {id, calls.call_state(id), entry ? std::optional<SocketAddress>(entry->media_address) : std::nullopt});
  }

  // These rows follow the engine's own map, not the call ids above, so the two sections need not
  // name the same calls.
  for (const auto& [call, shared] : engine.media.media_sessions)
    items.media_sessions.push_back({call, try_session_figures(*shared, now)});
  items.counters = engine.counters;
  return items;
}

std::string engine_state_text(const StateTextItems& items, std::string_view stack_text, diag::Redactor& redactor,
                              size_t budget) {
  std::string text = "tovrek engine state\n";
  write_state_section(text, "accounts", items.accounts, account_row);
  write_state_section(text, "calls", items.calls, call_row);
  write_state_section(text, "media sessions", items.media_sessions, media_session_row);
  text += counters_line(items.counters);
  text += stack_text;
  // Redaction comes before the cut. It can change the length that the budget limits, and a cut
  // made first could leave half an identifier that the redactor no longer recognises.
  return cut_state_text(diag::redact_log_line(redactor, text), budget);
}

std::string cut_state_text(std::string text, size_t budget) {
  if (text.size() <= budget) return text;
  const size_t marker = kStateTextTruncated.size();
  // The marker is 13 bytes; a smaller budget gives an empty string rather than part of the marker.
  if (budget < marker) return {};
  // A budget of 100 leaves 87 bytes for text. text[keep] is the first byte dropped, and is in
  // range because the text is longer than the budget. While that byte continues a character, keep
  // moves back, so the character is dropped whole.
  size_t keep = budget - marker;
  while (keep > 0 && is_utf8_continuation(text[keep])) --keep;
  text.resize(keep);
  text += kStateTextTruncated;
  return text;
}

std::string Stack::state_text(const StateTextFacts& facts, diag::Redactor& redactor, size_t budget,
                              Instant now) const {
  const std::string stack_text = stack_lines(transports_, agent_.endpoint().counters(), engine_.rtp_ports, facts);
  return engine_state_text(state_text_items(engine_, agent_, now), stack_text, redactor, budget);
}

}  // namespace tovrek::stack
