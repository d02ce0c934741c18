#include "tovrek/engine/engine.hpp"

#include <array>

#include "tovrek/engine/event_lines.hpp"

namespace tovrek::engine {

using session::CallMediaEvent;
using session::MediaEvent;

namespace {

namespace ev = ua::event;

void bump(uint64_t& counter, uint64_t by = 1) { counter = counter > UINT64_MAX - by ? UINT64_MAX : counter + by; }

void count_media_event(HealthCounters& c, const MediaEvent& event) {
  if (std::holds_alternative<MediaEvent::Stalled>(event.value)) bump(c.media_gaps);
  if (std::holds_alternative<MediaEvent::Started>(event.value)) bump(c.active_calls);
  if (const auto* ended = std::get_if<MediaEvent::Ended>(&event.value)) {
    const auto& q = ended->statistics.quality;
    bump(c.jitter_buffer_events, q.shrunk);
    bump(c.jitter_buffer_events, q.stretched);
    if (c.active_calls > 0) --c.active_calls;
  }
}

using Counter = uint64_t HealthCounters::*;

// By RegistrationFailure; UnreachableContact counts nowhere.
constexpr std::array<Counter, 5> kRegistrationFailures{
    &HealthCounters::registrations_failed_rejected, &HealthCounters::registrations_failed_bad_credentials,
    &HealthCounters::registrations_failed_unreachable, &HealthCounters::registrations_failed_redirected, nullptr};

// By CallEndReason.
constexpr std::array<Counter, 8> kCallEnds{
    &HealthCounters::calls_ended_local_hangup, &HealthCounters::calls_ended_remote_hangup,
    &HealthCounters::calls_ended_refused,      &HealthCounters::calls_ended_cancelled,
    &HealthCounters::calls_ended_unreachable,  &HealthCounters::calls_ended_fork_lost,
    &HealthCounters::calls_ended_abandoned,    &HealthCounters::calls_ended_expired};

// A reason outside the table counts nowhere.
template <size_t N, class Reason>
void bump_by_reason(HealthCounters& c, const std::array<Counter, N>& table, Reason reason) {
  const auto i = static_cast<size_t>(reason);
  if (i < N && table[i]) bump(c.*table[i]);
}

void count_agent_event(HealthCounters& c, const ua::Event& event) {
  if (event.get<ev::Registering>()) bump(c.registrations_attempted);
  if (event.get<ev::Registered>()) bump(c.registrations_succeeded);
  if (event.get<ev::TransportWanted>()) bump(c.stream_transport_wanted);
  if (const auto* failed = event.get<ev::RegistrationFailed>()) bump_by_reason(c, kRegistrationFailures, failed->reason);
  if (const auto* ended = event.get<ev::CallEnded>()) bump_by_reason(c, kCallEnds, ended->reason);
}

void note_media_event(Engine& engine, const CallMediaEvent& item, Instant now) {
  count_media_event(engine.counters, item.event);
  media_log_line(engine.log.get(), item.call_id, item.event, now);
}

// One round-robin visit of the ready list: the oldest listed session gives
// one event and goes to the back while it has more.
std::optional<CallMediaEvent> next_ready_event(session::MediaTables& media) {
  session::WakeQueue& ready = *media.wake_queue;
  if (media.media_sessions.empty()) {
    while (ready.take()) {
    }
    return std::nullopt;
  }
  while (auto id = ready.take()) {
    auto it = media.media_sessions.find(*id);
    if (it == media.media_sessions.end()) continue;
    session::MediaSession::Guard session = session::MediaSession::lock(*it->second);
    std::optional<MediaEvent> event = session->events.pop();
    if (!event) {
      session->events.clear_notified();
      continue;
    }
    if (session->events.empty())
      session->events.clear_notified();
    else
      ready.push(*id);  // the session's mutex first, then the list's
    return CallMediaEvent{*id, std::move(*event)};
  }
  return std::nullopt;
}

}  // namespace

const AccountEntry* Engine::account_entry(uint32_t account) const {
  auto it = accounts.find(account);
  return it == accounts.end() ? nullptr : &it->second;
}

std::optional<CallMediaEvent> next_media_event(Engine& engine, Instant now) {
  if (!engine.media.media_events.empty()) {
    std::optional<CallMediaEvent> pending{std::move(engine.media.media_events.front())};
    engine.media.media_events.pop_front();
    note_media_event(engine, *pending, now);
    return pending;
  }
  std::optional<CallMediaEvent> ready = next_ready_event(engine.media);
  if (ready) note_media_event(engine, *ready, now);
  return ready;
}

bool take_agent_event(Engine& engine, const ua::Event& event, core::Endpoint& endpoint,
                      std::vector<CallReaction>& reactions, Instant now) {
  count_agent_event(engine.counters, event);
  event_log_line(engine.log.get(), event, now);
  engine.handle_call_event(event, endpoint, reactions, now);
  return !event.get<ev::DtmfReceived>();
}

session::CallEntry new_call_entry(const CallDefaults& defaults) {
  session::CallEntry entry;
  entry.stall_after = defaults.stall_after;
  entry.silence_suppression = defaults.silence_suppression;
  entry.held_frames = defaults.held_frames;
  return entry;
}

session::MediaSettings call_codec_list(const Engine& engine, uint32_t account) {
  const AccountEntry* entry = engine.account_entry(account);
  if (!entry) return engine.media_defaults;
  session::MediaSettings settings = engine.media_defaults;
  if (entry->rtcp_xr_override != kRtcpXrNotOverridden) settings.rtcp_xr_toggle = entry->rtcp_xr_override;
  if (entry->spare_toggle_override != kSpareToggleNotOverridden)
    settings.spare_toggle = entry->spare_toggle_override;
  if (entry->srtp_suites) {
    auto with_suites = session::set_srtp_suite_order(settings, *entry->srtp_suites);
    if (!with_suites) return engine.media_defaults;
    settings = std::move(*with_suites);
  }
  return settings;
}

}  // namespace tovrek::engine
