#include "tovrek-ua/timers/session_timer.hpp"

#include <algorithm>
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/recording/offer.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

namespace {
// RFC 4028 section 10: the far end's refresh may be this late.
constexpr Duration kExpiryMargin = Duration::from_secs(32);
}  // namespace

// A refresh waits while the call cannot carry one: no dialog yet, an
// offer/answer exchange under way, or not yet confirmed. A refresh that
// cannot be sent waits the same; the far end's own margin still runs.
void SessionTimer::on_tick(Agent& agent, CallHandle call, bool retry, Instant now) {
  // Only read here: the writable tables would have the account lookup rebuilt.
  const auto& calls = std::as_const(agent).calls().tables().calls;
  auto found = calls.find(call);
  if (found == calls.end() || !found->second.session_timer) return;
  const CallRecord& record = found->second;
  SessionTimer timer = *record.session_timer;
  auto postpone = [&] {
    timer.due_at = now + quarter(timer.interval);
    agent.set_session_timer(call, timer);
  };
  const bool confirmed = record.state == CallState::Confirmed || record.state == CallState::Consulting;
  if (!record.dialog || record.pending_change || record.held_offer || record.answer_in_ack || !confirmed)
    return postpone();

  const bool reinvite = record.refresh_method == RefreshMethod::Reinvite;
  core::DialogRequestTemplate t{core::Method(reinvite ? core::Method::Tag::Invite : core::Method::Tag::Update)};
  t.contact(agent.call_contact(call, now));
  std::vector<std::pair<core::HeaderName, std::string>> fields = request_headers(record, timer.interval);
  if (reinvite) agent.supported_value(call, fields);
  for (const auto& [name, value] : fields) t.header(name, value);
  const core::DialogHandle dialog = *record.dialog;
  std::optional<core::sdp::SessionDescription> offer;
  if (reinvite && record.local_sdp) {
    offer = *record.local_sdp;
    // A recording session's every offer carries its metadata beside the SDP.
    if (record.local_description && *record.local_description &&
        !set_offer_body(t, record, as_text(ByteSpan(**record.local_description))))
      return postpone();
  }
  std::optional<core::TransactionId> sent;
  if (reinvite) {
    if (auto r = agent.endpoint().send_reinvite(dialog, t, now)) sent = core::TransactionId(*r);
  } else if (auto r = agent.endpoint().send_in_dialog(dialog, t, now)) {
    sent = core::TransactionId(*r);
  }
  if (!sent) return postpone();
  const bool held = calls.at(call).held;
  agent.note_pending_change(call, *sent, std::move(offer), PendingSessionChange{held, retry, 2, false});
  refresh_in(timer, now);
  agent.set_session_timer(call, timer);
}

void SessionTimer::refresh_received(Agent& agent, CallHandle call, const core::RawMessage& request, Instant now) {
  const auto& calls = std::as_const(agent).calls().tables().calls;
  auto found = calls.find(call);
  if (found == calls.end() || !found->second.session_timer) return;
  SessionTimer timer = *found->second.session_timer;
  if (std::optional<SessionExpires> asked = read_session_expires(request, found->second.placed)) {
    timer.interval = std::max(Duration::from_secs(asked->seconds), kMinSessionInterval);
    if (asked->refresher) timer.refresher = *asked->refresher;
  }
  refresh_in(timer, now);
  agent.set_session_timer(call, timer);
}

std::optional<std::string> SessionTimer::answer_headers(const CallRecord& call) {
  if (!call.session_timer) return std::nullopt;
  return session_expires_value(call.session_timer->interval.secs(), call.session_timer->refresher, call.placed);
}

void SessionTimer::refresh_in(SessionTimer& timer, Instant now) {
  if (timer.refresher == Refresher::ThisEnd) {
    timer.due_at = now + Duration::from_millis(timer.interval.secs() * 500) +
                   Duration::from_nanos(timer.interval.subsec_nanos() / 2);
    return;
  }
  const Duration third = Duration::from_nanos(timer.interval.as_nanos() / 3);
  const Duration margin = std::min(kExpiryMargin, third);
  timer.due_at = now + timer.interval.saturating_sub(margin);
}

Duration SessionTimer::quarter(Duration interval) {
  uint64_t secs = interval.secs();
  return Duration::from_secs(secs / 4) + Duration::from_millis((secs % 4) * 250);
}

std::string SessionTimer::session_expires_value(uint64_t seconds, std::optional<Refresher> refresher, bool placed) {
  std::string out = std::to_string(seconds);
  if (refresher) out += ((*refresher == Refresher::ThisEnd) == placed) ? ";refresher=uac" : ";refresher=uas";
  return out;
}

std::vector<std::pair<core::HeaderName, std::string>> SessionTimer::request_headers(const CallRecord& call,
                                                                                   std::optional<Duration> interval) {
  std::vector<std::pair<core::HeaderName, std::string>> fields;
  fields.emplace_back(core::KnownName::Supported, "timer, replaces");
  const std::optional<SessionTimer>& timer = call.session_timer;
  if (interval) {
    std::optional<Refresher> refresher;
    if (call.dialog && timer) refresher = timer->refresher;
    fields.emplace_back(core::KnownName::SessionExpires,
                        session_expires_value(interval->secs(), refresher, call.placed));
  }
  if (timer && timer->min_se && *timer->min_se > kMinSessionInterval)
    fields.emplace_back(core::KnownName::MinSe, std::to_string(timer->min_se->secs()));
  return fields;
}

}  // namespace tovrek::ua
