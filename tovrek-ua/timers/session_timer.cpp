/*
 * Sends this end's session refreshes, takes in those of the far end and works out the times and
 * header values both need. A timer that fires reaches on_session_timer, which sends a re-INVITE or
 * UPDATE in the dialog or postpones it, while a refresh from the far end enters through
 * session_refreshed. Both finish in set_session_timer, which writes the timer in the call's record
 * and its due time in the index together. The static SessionTimer functions hold no state and work
 * only from the timer, record or numbers they are given.
 */
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/timers/session_timer.hpp"

#include <algorithm>
#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/recording/offer.hpp"
#include "tovrek-ua/call/records.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {

namespace {
// RFC 4028 section 10: the far end's refresh may be this late.
constexpr Duration kExpiryMargin = Duration::from_secs(32);
}  // namespace

// A refresh waits while the call cannot carry one: no dialog yet, an
// offer/answer exchange under way, or not yet confirmed. A refresh that
// cannot be sent waits the same; the far end's own margin still runs.
void SessionRefresh::on_session_timer(UsageContext& ctx, CallHandle call, bool retry, Instant now) {
  const auto& calls = state_.calls;
  auto found = calls.find(call);
  if (found == calls.end() || !found->second.refresh.session_timer) return;
  const CallRecord& record = found->second;
  // The timer is copied because set_session_timer writes to the very record this would otherwise
  // refer to.
  const SessionTimer timer = *record.refresh.session_timer;
  // Postponing keeps interval and refresher and moves only the due time. With 1800 s the refresh
  // falls due after 900 s, and if it is blocked it is tried again at 1350 s and then at 1800 s.
  auto postpone = [&] { set_session_timer(call, timer, now + SessionTimer::quarter(timer.interval)); };
  const bool confirmed = record.state == CallState::Confirmed || record.state == CallState::Consulting;
  if (!record.signalling.dialog || record.offer_answer.pending_change || record.offer_answer.held_offer ||
      record.offer_answer.answer_in_ack || !confirmed)
    return postpone();

  const bool reinvite = record.refresh.refresh_method == RefreshMethod::Reinvite;
  core::DialogRequestTemplate t{core::Method(reinvite ? core::Method::Tag::Invite : core::Method::Tag::Update)};
  t.contact(calls_.call_contact(ctx, call, now));
  std::vector<std::pair<core::HeaderName, std::string>> fields = SessionTimer::request_headers(record, timer.interval);
  if (reinvite) calls_.supported_value(ctx.accounts(), call, fields);
  for (const auto& [name, value] : fields) t.header(name, value);
  const core::DialogHandle dialog = *record.signalling.dialog;
  std::optional<core::sdp::SessionDescription> offer;
  if (reinvite && record.offer_answer.local_sdp) {
    // The refresh offers the current local SDP again, so the session is renewed without changing
    // its media. The copy is handed on with the pending change once the request is out.
    offer = *record.offer_answer.local_sdp;
    // A recording session's every offer carries its metadata beside the SDP.
    if (record.offer_answer.local_description && *record.offer_answer.local_description &&
        !set_offer_body(t, record, as_text(ByteSpan(**record.offer_answer.local_description))))
      return postpone();
  }
  // This stays empty when the endpoint does not take the request. No pending change is recorded
  // then, and the refresh is tried again a quarter interval later.
  std::optional<core::TransactionId> sent;
  if (reinvite) {
    if (auto r = ctx.endpoint().send_reinvite(dialog, t, now)) sent = core::TransactionId(*r);
  } else if (auto r = ctx.endpoint().send_in_dialog(dialog, t, now)) {
    sent = core::TransactionId(*r);
  }
  if (!sent) return postpone();
  const bool held = calls.at(call).offer_answer.held;
  // The change is filed under the transaction just sent, with the hold state as it stands, since a
  // refresh does not alter it. The retry flag is carried along with it.
  calls_.reoffers().note_pending_change(call, *sent, std::move(offer), PendingSessionChange{held, retry, ChangePurpose::Refresh, false});
  // The next refresh is counted from the sending, not from the answer: with 1800 s it falls due
  // 900 s from now.
  set_session_timer(call, timer, SessionTimer::refresh_in(timer, now));
}

void SessionRefresh::session_refreshed(CallHandle call, const core::RawMessage& request, Instant now) {
  const auto& calls = state_.calls;
  auto found = calls.find(call);
  if (found == calls.end() || !found->second.refresh.session_timer) return;
  // Work is done on a copy that starts from the timer in force, so a request without a readable
  // Session-Expires keeps interval and refresher and still restarts the clock.
  SessionTimer timer = *found->second.refresh.session_timer;
  if (std::optional<SessionExpires> asked = read_session_expires(request, found->second.placed)) {
    // A far end that names 60 s gets 90 s here.
    timer.interval = std::max(Duration::from_secs(asked->seconds), kMinSessionInterval);
    if (asked->refresher) timer.refresher = *asked->refresher;
  }
  set_session_timer(call, timer, SessionTimer::refresh_in(timer, now));
}

void SessionRefresh::set_session_timer(CallHandle call, std::optional<SessionTimer> timer,
                                       std::optional<Instant> due) {
  // An index entry may outlast its call. Disarming it here keeps the tick from waking for a call
  // that is gone.
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return state_.session_timers.disarm(call);
  found->second.refresh.session_timer = timer;
  // Without a timer the due time is dropped even if the caller passed one, so the index holds no
  // time for a call that has no timer.
  state_.session_timers.arm(call, timer ? due : std::nullopt);
}

std::optional<std::string> SessionTimer::answer_headers(const CallRecord& call) {
  if (!call.refresh.session_timer) return std::nullopt;
  return session_expires_value(call.refresh.session_timer->interval.secs(), call.refresh.session_timer->refresher,
                               call.placed);
}

Instant SessionTimer::refresh_in(const SessionTimer& timer, Instant now) {
  // Whole seconds are halved through milliseconds so that odd values lose nothing: 91 s gives
  // 45500 ms.
  if (timer.refresher == Refresher::ThisEnd)
    return now + Duration::from_millis(timer.interval.secs() * 500) +
           Duration::from_nanos(timer.interval.subsec_nanos() / 2);
  // A third keeps short intervals from being eaten up by the fixed margin. For 1800 s the margin
  // is 32 s and the timer acts after 1768 s; for 90 s it is 30 s and the timer acts after 60 s.
  // The two margins meet at 96 s.
  const Duration third = Duration::from_nanos(timer.interval.as_nanos() / 3);
  const Duration margin = std::min(kExpiryMargin, third);
  return now + timer.interval.saturating_sub(margin);
}

Duration SessionTimer::quarter(Duration interval) {
  // The remainder is counted in quarter seconds: 90 s gives 22 s plus 2 times 250 ms, so 22.5 s.
  uint64_t secs = interval.secs();
  return Duration::from_secs(secs / 4) + Duration::from_millis((secs % 4) * 250);
}

std::string SessionTimer::session_expires_value(uint64_t seconds, std::optional<Refresher> refresher, bool placed) {
  std::string out = std::to_string(seconds);
  // The comparison is true when the refresher is the end that placed the call: this end on a
  // placed call, or the other end on a received one. Both cases give "uac", the other two "uas".
  if (refresher) out += ((*refresher == Refresher::ThisEnd) == placed) ? ";refresher=uac" : ";refresher=uas";
  return out;
}

std::vector<std::pair<core::HeaderName, std::string>> SessionTimer::request_headers(const CallRecord& call,
                                                                                   std::optional<Duration> interval) {
  std::vector<std::pair<core::HeaderName, std::string>> fields;
  fields.emplace_back(core::KnownName::Supported, "timer, replaces");
  // After a 422 the timer holds the far end's minimum, so a value of 300 s adds "Min-SE: 300"
  // below. Timers negotiated for received calls hold 90 s and add nothing.
  const std::optional<SessionTimer>& timer = call.refresh.session_timer;
  if (interval) {
    std::optional<Refresher> refresher;
    if (call.signalling.dialog && timer) refresher = timer->refresher;
    fields.emplace_back(core::KnownName::SessionExpires,
                        session_expires_value(interval->secs(), refresher, call.placed));
  }
  if (timer && timer->min_se && *timer->min_se > kMinSessionInterval)
    fields.emplace_back(core::KnownName::MinSe, std::to_string(timer->min_se->secs()));
  return fields;
}

}  // namespace tovrek::ua
