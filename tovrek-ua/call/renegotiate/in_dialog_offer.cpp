// Offers the far end makes inside a call's dialog (RFC 3264, RFC 3311,
// RFC 3262): re-INVITEs and UPDATEs reach the call here, PRACKs through the
// pump's own stage. An offer that only moves directions or addresses is
// answered by the call; any other is kept for the host (Reoffer) until it
// answers or refuses it.
#include <algorithm>
#include <memory>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/agent/answers.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/call/renegotiate/offer_texts.hpp"
#include "tovrek-ua/registration/timing.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;
using core::KnownName;
using core::ResponseTemplate;
using core::StatusCode;
using core::sdp::SessionDescription;

// A request whose method cannot be read counts as no UPDATE and so is left to others.
bool update_request(const core::RawMessage& request) {
  auto m = request.request_method();
  return m && *m == core::Method::Tag::Update;
}

// A held answer's direction: held lines send only, or go inactive where
// they never sent or the answer itself does not receive.
void force_held_directions(const CallRecord& call, SessionDescription& answer) {
  for (size_t i = 0; i < answer.media.size(); ++i) {
    core::sdp::MediaDescription& m = answer.media[i];
    // Port 0 marks a refused media line, which has no direction to hold.
    if (m.port == 0) continue;
    core::sdp::Direction wanted = hold_direction(call, i, true);
    core::sdp::Direction given = m.direction(answer);
    // A line answered recvonly or inactive sends nothing, and the hold takes away its receiving,
    // so inactive is all that is left.
    if (given == core::sdp::Direction::RecvOnly || given == core::sdp::Direction::Inactive)
      wanted = core::sdp::Direction::Inactive;
    if (given != wanted) set_direction_attribute(m, wanted);
  }
}

}  // namespace

// A body with a missing or unreadable Content-Type counts as no SDP, so a re-INVITE carrying one
// is treated as having no offer.
bool carries_sdp(const core::RawMessage& message) {
  if (message.body_bytes().empty()) return false;
  auto type = message.content_type();
  return type && type->is("application", "sdp");
}

// Gives the event back when it is not a re-INVITE or UPDATE, or when its dialog belongs to no
// known call; an empty result means the request was dealt with here. The request pointer reaches
// into the event, which therefore has to stay in place until the other overload returns.
Passed CallSessionChanges::on_call_request(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  std::optional<core::TransactionId> transaction;
  std::optional<core::DialogHandle> dialog;
  const core::RawMessage* request = nullptr;
  if (const auto* e = event.get<ee::IncomingReinvite>()) {
    transaction = core::TransactionId(e->transaction);
    dialog = e->dialog;
    request = &e->request;
  } else if (const auto* u = event.get<ee::IncomingInDialog>(); u && update_request(u->request)) {
    transaction = core::TransactionId(u->transaction);
    dialog = u->dialog;
    request = &u->request;
  }
  if (!request) return event;
  auto owner = state_.dialogs.find(dialog->slot());
  if (owner == state_.dialogs.end() || !state_.calls.contains(owner->second)) return event;
  on_call_request(ctx, owner->second, *transaction, *request, now);
  return std::nullopt;
}

// The order of the checks decides the answer: encoding and identity refusals come first, then the
// UPDATE without SDP, then colliding exchanges, then unreadable SDP, and last the offer itself. An
// unreadable offer that arrives during an open exchange thus gets the 491 and not the 488.
void CallSessionChanges::on_call_request(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                         const core::RawMessage& request, Instant now) {
  if (!state_.calls.contains(call)) return;
  // Only re-INVITEs and UPDATEs are handed on by the overload above, so a non-INVITE transaction
  // here means an UPDATE.
  const bool is_update = transaction.kind == core::TransactionKind::NonInviteServer;
  if (std::optional<ResponseTemplate> refusal = calls_.accept_encoding_and_identity(call, request)) {
    (void)build_call_response(ctx, call, transaction, std::move(*refusal), now);
    return;
  }
  calls_.focus().contact_isfocus(call, request);
  calls_.session_refresh().session_refreshed(call, request, now);

  // Builds and sends a response with the headers a re-INVITE or UPDATE answer shares. It looks the
  // call up again, so the call must still exist, and it returns the send result because callers
  // change the session only after a successful send.
  auto answer_with = [&](StatusCode status, std::optional<core::SharedBytes> body) {
    ResponseTemplate t(status);
    t.contact(calls_.call_contact(ctx, call, now));
    t.header(KnownName::Allow, kAllow);
    if (std::optional<std::string> expires = SessionTimer::answer_headers(state_.calls.at(call)))
      t.header(KnownName::SessionExpires, *expires);
    if (body) t.body("application/sdp", *body);
    return build_call_response(ctx, call, transaction, std::move(t), now);
  };

  const bool has_sdp = carries_sdp(request);
  // An UPDATE without SDP opens no offer/answer exchange, so it is answered even while another
  // exchange is open.
  if (is_update && !has_sdp) {
    (void)answer_with(StatusCode(200), std::nullopt);
    return;
  }
  // Two layers: an empty optional means no SDP came, an error inside it means SDP came but could
  // not be read.
  std::optional<Result<SessionDescription, core::sdp::SdpError>> offer;
  if (has_sdp) offer = SessionDescription::parse(request.body_bytes(), ctx.sdp_limits());

  // A pending change without a transaction is one waiting for its resend after a 491. It does not
  // block the far end: its offer is taken, and the waiting change is marked superseded further
  // down.
  CallRecord& record = state_.calls.at(call);
  // RFC 3261 section 14.2: our own exchange is open.
  if (record.offer_answer.answer_in_ack ||
      (record.offer_answer.pending_change && record.offer_answer.pending_offer_transaction)) {
    (void)build_call_response(ctx, call, transaction, ResponseTemplate(StatusCode(491)), now);
    return;
  }
  // One offer at a time can wait for the host, so a second is told to come back later instead of
  // replacing the first.
  if (record.offer_answer.held_offer) {
    (void)build_call_response(ctx, call, transaction, retry_later_response(ctx), now);
    return;
  }
  if (offer && !*offer) {
    ResponseTemplate t(StatusCode(488));
    t.header(KnownName::Warning, kUnreadableSdpWarning);
    (void)build_call_response(ctx, call, transaction, std::move(t), now);
    return;
  }

  if (offer) {
    SessionDescription& offered = **offer;
    if (same_session(record, offered))
      if (std::optional<SessionDescription> answer = auto_answer(record, offered, record.offer_answer.held)) {
        // The record changes only after the 200 has gone out. If sending fails, the offer has not
        // been moved from yet and falls through to be held for the host.
        if (answer_with(StatusCode(200), written_bytes(*answer))) {
          CallRecord& r = state_.calls.at(call);
          apply_remote_description(r, std::move(offered));
          r.set_local_sdp(std::move(*answer));
          // Our own change may still be waiting for its resend with an offer built on the old
          // session. The mark makes retry_session_change drop that offer and, for a hold, build a
          // new one.
          if (r.offer_answer.pending_change) r.offer_answer.pending_change->superseded = true;
          session_changed(ctx, call, now);
          return;
        }
      }
    if (state_.calls.contains(call)) hold_offer(ctx, call, transaction, std::move(offered), std::nullopt, request);
    return;
  }

  // A re-INVITE without an offer: ours goes in the 200, its answer in the ACK.
  std::optional<SessionDescription> ours = next_local_offer(record, record.offer_answer.held);
  std::optional<core::SharedBytes> body;
  if (ours) body = written_bytes(*ours);
  // With no local description to offer, the 200 goes out without a body and no answer is awaited
  // in the ACK.
  if (!answer_with(StatusCode(200), body) || !ours) return;
  CallRecord& r = state_.calls.at(call);
  r.set_local_sdp(std::move(*ours));
  // From here until the ACK's answer arrives, further offers get a 491 and our own holds are
  // deferred.
  r.offer_answer.answer_in_ack = true;
  if (r.offer_answer.pending_change) r.offer_answer.pending_change->superseded = true;
}

// The PRACK counterpart of on_call_request: the same collision checks and automatic answer, but
// each response goes through respond_prack, which also needs the provisional being acknowledged.
// Without one there is nothing to respond to, and the call is left as it was.
void CallSessionChanges::on_in_dialog_offer(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                                            std::optional<core::ProvisionalId> provisional,
                                            const core::RawMessage& request, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end() || !provisional) return;
  CallRecord& record = found->second;
  if (record.offer_answer.answer_in_ack ||
      (record.offer_answer.pending_change && record.offer_answer.pending_offer_transaction)) {
    (void)ctx.endpoint().respond_prack(transaction, *provisional, ResponseTemplate(StatusCode(491)), now);
    return;
  }
  if (record.offer_answer.held_offer) {
    (void)ctx.endpoint().respond_prack(transaction, *provisional, retry_later_response(ctx), now);
    return;
  }
  auto parsed = SessionDescription::parse(request.body_bytes(), ctx.sdp_limits());
  if (!parsed) return;  // the pump refuses an unreadable one first
  SessionDescription& offered = *parsed;
  if (same_session(record, offered))
    if (std::optional<SessionDescription> answer = auto_answer(record, offered, record.offer_answer.held)) {
      // The call changes only once its answer is out; else the host decides.
      ResponseTemplate t(StatusCode(200));
      t.header(KnownName::Allow, kAllow);
      t.body("application/sdp", written_bytes(*answer));
      if (ctx.endpoint().respond_prack(transaction, *provisional, t, now)) {
        CallRecord& r = state_.calls.at(call);
        apply_remote_description(r, std::move(offered));
        r.set_local_sdp(std::move(*answer));
        if (r.offer_answer.pending_change) r.offer_answer.pending_change->superseded = true;
        session_changed(ctx, call, now);
        // The PRACK has now acknowledged the provisional, so a final answer that was waiting for
        // it can go out. This comes last so that the answer follows the updated session.
        clear_pending_answer(ctx, call, now);
        return;
      }
    }
  // Reached when the offer needs the host's decision, and also when the automatic answer could not
  // be sent.
  if (state_.calls.contains(call))
    hold_offer(ctx, call, core::TransactionId(transaction), std::move(offered), provisional, request);
}

// Stores the offer on the call and tells the host. Offers on an UPDATE or PRACK are also entered
// in held_answers by transaction slot, which is how sweep_held_answers finds those whose
// transaction has ended; a re-INVITE's offer has no entry there.
void CallSessionChanges::hold_offer(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                    SessionDescription offer, std::optional<core::ProvisionalId> provisional,
                                    const core::RawMessage& request) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  CallRecord& record = found->second;
  // The call has room for one held offer, so the index entry of the one being replaced must go
  // too, or it would point to an offer the call no longer has.
  if (record.offer_answer.held_offer &&
      record.offer_answer.held_offer->transaction.kind == core::TransactionKind::NonInviteServer)
    state_.held_answers.erase(record.offer_answer.held_offer->transaction.slot());
  record.offer_answer.held_offer = HeldOffer{std::move(offer), provisional, transaction};
  if (transaction.kind == core::TransactionKind::NonInviteServer)
    state_.held_answers.insert_or_assign(transaction.slot(), call);
  // The event gets its own copy of the description, which stays valid for the host after the held
  // offer is taken or dropped.
  ctx.push_event(
      event::Reoffer{call, request, std::make_shared<const SessionDescription>(record.offer_answer.held_offer->offer)});
}

// Removes the offer and its index entry together so that the two cannot disagree. A caller that
// then fails to answer has to put both back, as keep_held_offer does.
std::optional<HeldOffer> take_held_offer(CallRecord& record, CallUsage::State& indexes) {
  std::optional<HeldOffer> held = std::exchange(record.offer_answer.held_offer, std::nullopt);
  if (held && held->transaction.kind == core::TransactionKind::NonInviteServer)
    indexes.held_answers.erase(held->transaction.slot());
  return held;
}

// Puts a taken offer back when the answer could not be sent, so that the
// host may answer it again.
namespace {
void keep_held_offer(CallUsage::State& calls, CallHandle call, HeldOffer held) {
  auto found = calls.calls.find(call);
  // An offer that has come to be held in the meantime is not overwritten by the older one.
  if (found == calls.calls.end() || found->second.offer_answer.held_offer) return;
  if (held.transaction.kind == core::TransactionKind::NonInviteServer)
    calls.held_answers.insert_or_assign(held.transaction.slot(), call);
  found->second.offer_answer.held_offer = std::move(held);
}
}  // namespace

// The answer or refusal of a held offer on its transaction: a PRACK's
// acknowledges its provisional. A refused send keeps the offer and lets the
// deferred holds go.
Result<void, Error> CallSessionChanges::send_held_answer(UsageContext& ctx, CallHandle call, const HeldOffer& held,
                                                         ResponseTemplate t, Instant now) {
  Result<void, Error> sent{};
  if (held.provisional) {
    auto r = ctx.endpoint().respond_prack(
        core::NonInviteServerHandle{held.transaction.index, held.transaction.generation}, *held.provisional, t, now);
    if (!r) sent = make_unexpected(Error(error::Respond{r.error()}));
  } else {
    sent = build_call_response(ctx, call, held.transaction, std::move(t), now);
  }
  if (!sent) {
    keep_held_offer(state_, call, held);
    calls_.reoffers().send_deferred_holds(ctx, now);
  }
  return sent;
}

// Sends the host's answer to the held offer and then makes both descriptions the call's current
// ones. The call must have a held offer when this is called.
Result<void, Error> CallSessionChanges::accept_held_offer(UsageContext& ctx, CallHandle call, SessionDescription answer,
                                                          std::optional<core::SharedBytes> host_text, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  HeldOffer held = *take_held_offer(record, state_);

  // The host's own text goes as it wrote it unless the hold rewrites it.
  if (record.offer_answer.held) {
    // While the call is on hold the host's directions are overridden. Its text would no longer
    // match the description, so it is dropped and the answer is written out anew.
    force_held_directions(record, answer);
    host_text.reset();
  }
  const bool written_here = !host_text;
  core::SharedBytes sent_bytes = written_here ? written_bytes(answer) : std::move(*host_text);
  ResponseTemplate t(StatusCode(200));
  t.header(KnownName::Allow, kAllow);
  // An offer with a provisional came in a PRACK, whose 200 carries neither Contact nor
  // Session-Expires here.
  if (!held.provisional) {
    t.contact(calls_.call_contact(ctx, call, now));
    if (std::optional<std::string> expires = SessionTimer::answer_headers(record))
      t.header(KnownName::SessionExpires, *expires);
  }
  t.body("application/sdp", sent_bytes);

  // On failure the offer has already been put back and the session is untouched, so the host may
  // call again.
  if (Result<void, Error> sent = send_held_answer(ctx, call, held, std::move(t), now); !sent) return sent;
  CallRecord& r = state_.calls.at(call);
  // The record is looked up anew after the send. Moving the offer out leaves the provisional in
  // place for the check below.
  apply_remote_description(r, std::move(held.offer));
  if (written_here)
    r.set_local_sdp(std::move(answer), std::move(sent_bytes));
  else
    r.set_local_sdp(std::move(answer));
  if (r.offer_answer.pending_change) r.offer_answer.pending_change->superseded = true;
  session_changed(ctx, call, now);
  if (held.provisional) clear_pending_answer(ctx, call, now);
  ctx.pump(now);
  return {};
}

// Ends a held offer with a 487. The offer and its index entry are gone even if the response cannot
// be sent; a call without a held offer is left alone.
void CallSessionChanges::terminate_held_offer(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  std::optional<HeldOffer> held = take_held_offer(found->second, state_);
  if (held) (void)build_call_response(ctx, call, held->transaction, ResponseTemplate(StatusCode(487)), now);
}

// Sends a response on either kind of server transaction and turns an endpoint failure into a
// Respond error. A client transaction cannot be answered and gives CannotRenegotiate.
Result<void, Error> CallSessionChanges::build_call_response(UsageContext& ctx, CallHandle call,
                                                            core::TransactionId transaction, ResponseTemplate response,
                                                            Instant now) {
  if (transaction.kind == core::TransactionKind::NonInviteServer) {
    auto sent = ctx.endpoint().respond(core::NonInviteServerHandle{transaction.index, transaction.generation}, response, now);
    if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
    return {};
  }
  if (transaction.kind != core::TransactionKind::InviteServer)
    return make_unexpected(Error(error::CannotRenegotiate{}));
  const uint16_t code = response.status.code();
  const bool success = code >= 200 && code < 300;
  // The gruu option is added only to a 2xx for an INVITE, and only when the account has an
  // instance id.
  if (success && calls_.account_has_instance_id(ctx.accounts(), call)) response.header(KnownName::Supported, "gruu");
  const core::InviteServerHandle invite{transaction.index, transaction.generation};
  auto sent = ctx.endpoint().respond_invite(invite, response, now);
  if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
  // Only a 2xx is recorded: the call remembers the INVITE it answered, and the index leads from
  // that transaction back to the call.
  if (success)
    if (auto found = state_.calls.find(call); found != state_.calls.end()) {
      found->second.signalling.last_invite_2xx = invite;
      state_.server_invite_calls.insert_or_assign(core::TransactionId(invite), call);
    }
  return {};
}

// The remainder of a division by 11 is 0 to 10, so a token prefix worth 25 gives a Retry-After of
// 3.
ResponseTemplate CallSessionChanges::retry_later_response(UsageContext& ctx) {
  ResponseTemplate t(StatusCode(500));
  // RFC 3261 section 14.2: a random wait of up to 10 s.
  t.header(core::HeaderName::other("Retry-After"), std::to_string(hex_prefix_value(ctx.endpoint().random_token()) % 11));
  return t;
}

// Reads the state from the record, so callers must store the new descriptions and hold flags
// first. A side without a description is left empty in the event.
void CallSessionChanges::session_changed(UsageContext& ctx, CallHandle call, Instant /*now*/) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  const CallRecord& r = found->second;
  std::optional<core::SharedBytes> local, remote;
  if (r.offer_answer.local_sdp) local = written_bytes(*r.offer_answer.local_sdp);
  if (r.offer_answer.remote_sdp) remote = written_bytes(*r.offer_answer.remote_sdp);
  ctx.push_event(event::SessionChanged{call, Hold{r.offer_answer.held, r.offer_answer.remote_held}, std::move(local),
                                       std::move(remote), shared_description(r.offer_answer.local_sdp),
                                       shared_description(r.offer_answer.remote_sdp)});
}

// With a provisional the 200 answers a PRACK and afterwards releases the waiting final answer;
// without one it is a plain response to the transaction.
void CallSessionChanges::answer_update(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                                       std::optional<core::ProvisionalId> provisional, Instant now,
                                       std::optional<core::SharedBytes> sdp) {
  ResponseTemplate ok(StatusCode(200));
  ok.header(KnownName::Allow, kAllow);
  if (sdp) ok.body("application/sdp", *sdp);
  if (!provisional) {
    (void)ctx.endpoint().respond(transaction, ok, now);
    return;
  }
  (void)ctx.endpoint().respond_prack(transaction, *provisional, ok, now);
  clear_pending_answer(ctx, call, now);
}

// Forgets the provisional that was waiting for its PRACK and sends the final answer deferred
// behind it. Both are taken out of the record first, so a repeated call finds nothing to do and
// the answer is not sent twice.
void CallSessionChanges::clear_pending_answer(UsageContext& ctx, CallHandle call, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return;
  std::optional<CallRecord::UnackedProvisional> unacked =
      std::exchange(found->second.signalling.unacked_provisional, std::nullopt);
  if (!unacked) return;
  state_.provisionals.erase(unacked->provisional.record);
  if (std::optional<core::SharedBytes> held = std::exchange(found->second.signalling.deferred_answer, std::nullopt)) {
    std::optional<core::SharedBytes> sdp;
    // A deferred answer may be present with a null or empty body; it is then sent without SDP.
    if (*held && !(*held)->empty()) sdp = *held;
    (void)calls_.send_answer(ctx, call, sdp, nullptr, now);
  }
}

// An offer held on an UPDATE or PRACK whose transaction has answered or
// gone can no longer be answered: it is dropped. Then the holds that
// waited for an exchange to close go out.
void CallSessionChanges::sweep_held_answers(UsageContext& ctx, Instant now) {
  // The ended entries are gathered first because the loop below erases from the map being walked
  // here.
  std::vector<std::pair<CallHandle, core::SlotHandle>> ended;
  for (const auto& [slot, call] : state_.held_answers) {
    std::optional<core::NonInviteServer::State> state = ctx.endpoint().non_invite_server_state(slot);
    // A state past Proceeding means a final response has been given, and an absent state that the
    // transaction is gone.
    if (!state || *state > core::NonInviteServer::State::Proceeding) ended.emplace_back(call, slot);
  }
  // Sorting makes the order of the work independent of the order of the index.
  std::sort(ended.begin(), ended.end());
  for (auto [call, slot] : ended) {
    state_.held_answers.erase(slot);
    auto found = state_.calls.find(call);
    // The call may have moved on to another held offer since; only one that sits on this very
    // transaction may be dropped.
    if (found == state_.calls.end() || !found->second.offer_answer.held_offer ||
        !(found->second.offer_answer.held_offer->transaction.slot() == slot))
      continue;
    // Has to be read before the reset below destroys the offer.
    const bool in_prack = found->second.offer_answer.held_offer->provisional.has_value();
    found->second.offer_answer.held_offer.reset();
    if (in_prack) clear_pending_answer(ctx, call, now);
  }
  calls_.reoffers().send_deferred_holds(ctx, now);
}

}  // namespace tovrek::ua
