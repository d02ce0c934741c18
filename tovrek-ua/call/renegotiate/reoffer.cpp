// The offers a call sends itself inside its dialog: hold and resume, the
// media side's new descriptions, and their resend after a 491 (RFC 3261
// section 14.1). One exchange at a time: a hold or resume asked for while
// another is open waits in `deferred_holds` until it closes.
#include <algorithm>
#include <memory>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/call/recording/offer.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {
namespace {

using core::sdp::SessionDescription;

// Stricter than the 491 test for far-end offers: a change that only waits for its resend, with no
// transaction, also counts as open here, so no second offer of ours overtakes it.
bool exchange_open(const CallRecord& r) {
  return r.offer_answer.pending_change || r.offer_answer.held_offer || r.offer_answer.answer_in_ack;
}

// Tells a request that needs a stream transport, which can be sent later, from a send that failed
// for good.
bool needs_stream(const Error& error) {
  const auto* send = error.get<error::Send>();
  return send && send->error.kind == core::SendError::Kind::NeedsStreamTransport;
}

}  // namespace

// Puts the call on hold or resumes it. Success may also mean that nothing was sent, because the
// call is already in the wanted state or the wish was deferred. The held flag itself changes only
// when the answer arrives, in on_ack.
Result<void, Error> CallReoffers::send_reinvite(UsageContext& ctx, CallHandle call, bool hold, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  if (!record.offer_answer.local_sdp) return make_unexpected(Error(error::NoSession{}));
  if (exchange_open(record)) {
    // The wish is compared with the state the open exchange will leave. With a hold in flight, a
    // resume is stored as false; asking for hold again then matches the pending hold and erases
    // the stored wish.
    const bool compared =
        record.offer_answer.pending_change ? record.offer_answer.pending_change->hold : record.offer_answer.held;
    if (hold == compared)
      state_.deferred_holds.erase(call);
    else
      state_.deferred_holds.insert_or_assign(call, hold);
    return {};
  }
  state_.deferred_holds.erase(call);
  // Checked after the deferred wish is erased, so an outdated wish cannot fire later.
  if (hold == record.offer_answer.held) return {};
  if (auto route = calls_.check_session_change(call); !route) return make_unexpected(route.error());
  std::optional<SessionDescription> offer = next_local_offer(record, hold);
  if (!offer) return make_unexpected(Error(error::NoSession{}));
  const HeaderList extra = record.addressing.app_headers;
  return build_reoffer(ctx, call, std::move(*offer), ReofferFlags{hold, false, ChangePurpose::Hold}, extra, now);
}

// Decides whether an offer of ours may go out and how: by re-INVITE once the call is confirmed or
// consulting, by UPDATE before that. It refuses while an exchange is open, so a resend must take
// its pending change out of the record before asking.
Result<CallUsage::SessionChangeRoute, Error> CallUsage::check_session_change(CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  const CallRecord& r = found->second;
  if (exchange_open(r)) return make_unexpected(Error(error::ChangeInProgress{}));
  if (!r.signalling.dialog) return make_unexpected(Error(error::CannotRenegotiate{}));
  switch (r.state) {
    case CallState::Confirmed:
    case CallState::Consulting:
      return SessionChangeRoute{true, *r.signalling.dialog};
    case CallState::Terminating:
    case CallState::Terminated:
      return make_unexpected(Error(error::CannotRenegotiate{}));
    default:
      break;
  }
  // RFC 3311: only UPDATE changes an early session.
  if (!r.signalling.allows_update) return make_unexpected(Error(error::CannotRenegotiate{}));
  return SessionChangeRoute{false, *r.signalling.dialog};
}

// Sends the offer in the dialog and records it as the pending change. Nothing is recorded when a
// step before or during the send fails, so the caller then still has a closed exchange and decides
// what to do with the offer.
Result<void, Error> CallReoffers::build_reoffer(UsageContext& ctx, CallHandle call, SessionDescription offer,
                                                ReofferFlags flags, const HeaderList& extra, Instant now) {
  Result<SessionChangeRoute, Error> route = calls_.check_session_change(call);
  if (!route) return make_unexpected(route.error());
  const std::string text = offer.to_string();
  core::DialogRequestTemplate t{core::Method(route->reinvite ? core::Method::Tag::Invite : core::Method::Tag::Update)};
  t.contact(calls_.call_contact(ctx, call, now));
  t.header(core::KnownName::Allow, kAllow);
  // Extra headers whose name the lookup does not know are left out without an error.
  for (const auto& [name, value] : extra)
    if (std::optional<core::HeaderName> known = core::HeaderName::lookup(name)) t.header(*known, value);
  if (route->reinvite && calls_.account_has_instance_id(ctx.accounts(), call))
    t.header(core::KnownName::Supported, "gruu");
  TOVREK_TRY(set_offer_body(t, state_.calls.at(call), text));

  std::optional<core::TransactionId> sent;
  if (route->reinvite) {
    auto r = ctx.endpoint().send_reinvite(route->dialog, t, now);
    if (!r) return make_unexpected(Error(error::Send{r.error()}));
    sent = core::TransactionId(*r);
  } else {
    auto r = ctx.endpoint().send_in_dialog(route->dialog, t, now);
    if (!r) return make_unexpected(Error(error::Send{r.error()}));
    sent = core::TransactionId(*r);
  }
  // Noted before the pump runs, so that the new transaction can already be traced to its call.
  note_pending_change(call, *sent, std::move(offer),
                      PendingSessionChange{flags.hold, flags.retried_after_glare, flags.purpose, false});
  ctx.pump(now);
  return {};
}

// Replaces whatever change was pending. The old transaction leaves the index first, or a late
// response to it would still lead to this call.
void CallReoffers::note_pending_change(CallHandle call, core::TransactionId transaction,
                                       std::optional<SessionDescription> offer, PendingSessionChange change) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  CallRecord& r = found->second;
  if (r.offer_answer.pending_offer_transaction)
    state_.session_changes.erase(*r.offer_answer.pending_offer_transaction);
  r.offer_answer.pending_change = change;
  r.offer_answer.pending_offer = std::move(offer);
  r.offer_answer.pending_offer_transaction = transaction;
  state_.session_changes.insert_or_assign(transaction, call);
}

// Keeps an unsent offer as the pending change without a transaction, so the exchange stays open
// while a stream is awaited. Empty when the call is gone or has no dialog.
std::optional<core::DialogHandle> CallReoffers::park_pending_offer(CallHandle call, SessionDescription offer,
                                                                   ReofferFlags flags) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return std::nullopt;
  CallRecord& r = found->second;
  if (r.offer_answer.pending_offer_transaction)
    state_.session_changes.erase(*r.offer_answer.pending_offer_transaction);
  r.offer_answer.pending_offer_transaction.reset();
  r.offer_answer.pending_change = PendingSessionChange{flags.hold, flags.retried_after_glare, flags.purpose, false};
  r.offer_answer.pending_offer = std::move(offer);
  return r.signalling.dialog;
}

namespace {
// The call's pending change and offer, taken with its index entry.
std::pair<std::optional<PendingSessionChange>, std::optional<SessionDescription>> take_pending_change(
    CallRecord& r, CallUsage::State& indexes) {
  if (r.offer_answer.pending_offer_transaction)
    indexes.session_changes.erase(*r.offer_answer.pending_offer_transaction);
  r.offer_answer.pending_offer_transaction.reset();
  // Both fields are emptied as they are returned, which closes our side of the exchange before the
  // caller acts on it.
  return {std::exchange(r.offer_answer.pending_change, std::nullopt),
          std::exchange(r.offer_answer.pending_offer, std::nullopt)};
}
}  // namespace

void CallReoffers::clear_session_change(CallHandle call) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  (void)take_pending_change(found->second, state_);
  set_change_retry(call, std::nullopt);
}

// Completes our own offer with the answer in the body. The offer becomes the local description and
// its hold flag the call's state, then the answer is applied, and only then is the host told, so
// that the event shows the finished session.
void CallReoffers::on_ack(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                          core::SharedBytes body, Instant now) {
  state_.session_changes.erase(transaction);
  auto found = state_.calls.find(call);
  // A transaction that is no longer the call's current one belongs to a replaced offer; its index
  // entry is gone already and the pending change stays.
  if (found == state_.calls.end() || found->second.offer_answer.pending_offer_transaction != transaction) return;
  CallRecord& r = found->second;
  auto [change, offer] = take_pending_change(r, state_);
  set_change_retry(call, std::nullopt);
  // A refresh changes no description and no hold state, so there is nothing to store or report.
  if (!change || change->purpose == ChangePurpose::Refresh) return;
  if (offer) state_.calls.at(call).set_local_sdp(std::move(*offer));
  state_.calls.at(call).offer_answer.held = change->hold;
  // An answer that does not read still closes the exchange.
  calls_.apply_remote_sdp(ctx, call, std::move(body), now);
  calls_.session_changes().session_changed(ctx, call, now);
}

void CallReoffers::on_glare_response(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                     std::optional<core::StatusCode> status,
                                     std::optional<core::RawMessage> response, Instant now) {
  // No status at all becomes 0, which is no challenge and so ends the change like any other
  // failure.
  const uint16_t code = status ? status->code() : 0;
  if (code == 401 || code == 407) {
    // Kept until the pump turn ends: the challenge may still be answered.
    state_.session_change_challenges.insert_or_assign(
        transaction, HeldSessionChallenge{call, *status, std::move(response), false});
    return;
  }
  retry_after_glare(ctx, call, transaction, status, std::move(response), now);
}

// Ends the change: the pending offer is dropped, the resend timer cleared and the host told, with
// no retry time in the event. No resend is started here.
void CallReoffers::retry_after_glare(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                     std::optional<core::StatusCode> status,
                                     std::optional<core::RawMessage> response, Instant /*now*/) {
  state_.session_changes.erase(transaction);
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  (void)take_pending_change(found->second, state_);
  set_change_retry(call, std::nullopt);
  ctx.push_event(event::SessionChangeFailed{call, status, std::nullopt, std::move(response)});
}

// Handles a 491 to our offer. The first keeps the change and its offer and sets a timer; the event
// tells the host of the wait through retry_in.
void CallReoffers::on_session_change_refused(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                             Duration retry_in, std::optional<core::RawMessage> response,
                                             Instant now) {
  state_.session_changes.erase(transaction);
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  CallRecord& r = found->second;
  // One resend only: a second 491 ends the change.
  if (!r.offer_answer.pending_change || r.offer_answer.pending_change->retry) {
    retry_after_glare(ctx, call, transaction, core::StatusCode(491), std::move(response), now);
    return;
  }
  // Without a transaction the waiting change no longer makes us answer the far end's offers with
  // 491, so they can get through before the resend.
  r.offer_answer.pending_offer_transaction.reset();
  set_change_retry(call, now + retry_in);
  ctx.push_event(event::SessionChangeFailed{call, core::StatusCode(491), retry_in, std::move(response)});
}

void CallReoffers::retry_session_change(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end() || !found->second.offer_answer.pending_change) return;
  CallRecord& r = found->second;
  // An offer from the far end is still being settled, so the resend waits for another glare delay
  // with the change left in place.
  if (r.offer_answer.held_offer || r.offer_answer.answer_in_ack) {
    set_change_retry(call, now + calls_.glare_delay(ctx, call));
    return;
  }
  // Taken out first, because check_session_change would otherwise see this very change as an open
  // exchange and refuse the resend.
  auto [taken, offer] = take_pending_change(r, state_);
  const PendingSessionChange change = *taken;
  // A refresh has no offer to resend and goes back to the session timer.
  if (change.purpose == ChangePurpose::Refresh) {
    calls_.session_refresh().on_session_timer(ctx, call, true, now);
    return;
  }
  // The true marks the resend, so that another 491 ends the change.
  const ReofferFlags flags{change.hold, true, change.purpose};
  const HeaderList extra = r.addressing.app_headers;
  auto failed = [&] { ctx.push_event(event::SessionChangeFailed{call, std::nullopt, std::nullopt, std::nullopt}); };
  // Rebuilt from the description a far-end offer left, when one came meanwhile.
  if (change.superseded) {
    // The old offer no longer fits the session. Only a hold or resume can be rebuilt from the
    // current description; a change with another purpose is left without an offer and reported as
    // failed.
    offer.reset();
    if (change.purpose == ChangePurpose::Hold && calls_.check_session_change(call))
      offer = next_local_offer(state_.calls.at(call), change.hold);
  }
  if (!offer) return failed();
  // build_reoffer consumes the offer, so a copy is kept for parking it.
  const SessionDescription kept = *offer;
  Result<void, Error> sent = build_reoffer(ctx, call, std::move(*offer), flags, extra, now);
  if (sent) return;
  if (needs_stream(sent.error())) {
    // The resend is queued only when the parked call still has a dialog to send it in.
    if (park_pending_offer(call, kept, flags)) calls_.keep_for_stream(deferred::CallReoffer{call});
    return;
  }
  failed();
}

// Moves the change to the transaction of a repeated request. The old key leaves both the index and
// the held challenges, so sweep_held_session_changes does not report a failure for a request that
// was sent again.
void CallReoffers::attach_session_change_request(CallHandle call, core::TransactionId old_key,
                                                 core::TransactionId transaction) {
  state_.session_changes.erase(old_key);
  state_.session_change_challenges.erase(old_key);
  state_.session_changes.insert_or_assign(transaction, call);
  if (auto found = state_.calls.find(call); found != state_.calls.end() && found->second.offer_answer.pending_change)
    found->second.offer_answer.pending_offer_transaction = transaction;
}

// Marks the challenge as being retried, which makes the sweep pass it over. If none was held yet,
// an entry with status 401 and no response is made to carry the mark.
void CallReoffers::hold_session_change_for_stream(CallHandle call, core::TransactionId transaction) {
  auto held = state_.session_change_challenges.find(transaction);
  if (held == state_.session_change_challenges.end())
    held = state_.session_change_challenges
               .emplace(transaction, HeldSessionChallenge{call, core::StatusCode(401), std::nullopt, false})
               .first;
  held->second.retrying = true;
}

// Ends the changes whose challenge nobody took up. They are copied out first, since erasing while
// walking the map would spoil the iteration.
void CallReoffers::sweep_held_session_changes(UsageContext& ctx, Instant now) {
  std::vector<std::pair<core::TransactionId, HeldSessionChallenge>> unanswered;
  for (const auto& [key, held] : state_.session_change_challenges)
    if (!held.retrying) unanswered.emplace_back(key, held);
  for (auto& [key, held] : unanswered) {
    state_.session_change_challenges.erase(key);
    retry_after_glare(ctx, held.call, key, held.status, std::move(held.response), now);
  }
}

void CallReoffers::send_deferred_holds(UsageContext& ctx, Instant now) {
  if (state_.deferred_holds.empty()) return;
  std::vector<std::pair<CallHandle, bool>> ready;
  for (auto it = state_.deferred_holds.begin(); it != state_.deferred_holds.end();) {
    auto found = state_.calls.find(it->first);
    if (found == state_.calls.end()) {
      it = state_.deferred_holds.erase(it);
      continue;
    }
    // Wishes of calls whose exchange is still open stay in the map for a later round.
    if (!exchange_open(found->second)) ready.emplace_back(*it);
    ++it;
  }
  std::sort(ready.begin(), ready.end());
  for (auto [call, hold] : ready) {
    // Erased before sending; should the exchange have opened again meanwhile, send_reinvite defers
    // the wish anew.
    state_.deferred_holds.erase(call);
    if (!send_reinvite(ctx, call, hold, now))
      ctx.push_event(event::SessionChangeFailed{call, std::nullopt, std::nullopt, std::nullopt});
  }
}

void CallReoffers::set_change_retry(CallHandle call, std::optional<Instant> at) {
  // A call that is gone must not keep a timer, so it is disarmed whatever time was given.
  if (!state_.calls.contains(call)) return state_.change_retries.disarm(call);
  state_.change_retries.arm(call, at);
}

std::optional<Instant> CallReoffers::change_retry_at(CallHandle call) const {
  return state_.change_retries.at(call);
}

void CallReoffers::tick_change_retries(UsageContext& ctx, Instant now) {
  for (CallHandle id : state_.change_retries.due(now)) {
    // An earlier resend of this turn may have moved or dropped this one.
    if (state_.calls.contains(id)) {
      std::optional<Instant> at = state_.change_retries.at(id);
      if (!at || now < *at) continue;
    }
    // Disarmed before the resend, because retry_session_change may set a new time that must
    // survive.
    state_.change_retries.disarm(id);
    retry_session_change(ctx, id, now);
  }
}

}  // namespace tovrek::ua
