// The call usage's pump stages for a PRACK's session description and for
// the outcomes of this end's re-INVITEs and UPDATEs, with the wait after a
// 491.
#include <algorithm>
#include <charconv>
#include <memory>

#include "tovrek-base/text.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/agent/glare.hpp"
#include "tovrek-ua/call/renegotiate/offer_texts.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;
using core::KnownName;
using core::ResponseTemplate;
using core::StatusCode;

// The copy owns its bytes, so it can outlive the event whose message it came from.
core::SharedBytes body_copy(const core::RawMessage& message) {
  ByteSpan body = message.body_bytes();
  return std::make_shared<const Bytes>(body.begin(), body.end());
}

}  // namespace

// Returning the event passes it on unhandled; returning none means it was consumed. A PRACK is
// claimed when its provisional is on file for a call, and each path below then responds to it or
// hands its transaction to session_changes().
Passed CallUsage::prack_stage(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  const auto* e = event.get<ee::IncomingPrack>();
  if (!e) return event;
  auto owner = state_->provisionals.find(e->provisional.record);
  if (owner == state_->provisionals.end()) return event;
  CallHandle call = owner->second;

  if (std::optional<ResponseTemplate> refusal = accept_encoding_and_identity(call, e->request)) {
    (void)ctx.endpoint().respond_prack(e->transaction, e->provisional, *refusal, now);
    return std::nullopt;
  }
  // Without a session description there is nothing to negotiate, so the transaction goes straight
  // to answer_update.
  if (!carries_sdp(e->request)) {
    session_changes().answer_update(ctx, call, e->transaction, e->provisional, now);
    return std::nullopt;
  }
  // Parsed here just to test it: an unreadable body is refused with 488 before any of the call's
  // offer and answer state is touched.
  if (!core::sdp::SessionDescription::parse(e->request.body_text(), ctx.sdp_limits())) {
    ResponseTemplate t(StatusCode(488));
    t.header(KnownName::Warning, kUnreadableSdpWarning);
    (void)ctx.endpoint().respond_prack(e->transaction, e->provisional, t, now);
    return std::nullopt;
  }
  auto record = state_->calls.find(call);
  // Our reliable provisional offered and nothing came back yet: this body
  // is its answer.
  bool is_answer =
      record != state_->calls.end() && record->second.offer_answer.local_sdp && !record->second.offer_answer.remote_sdp;
  // The answer is applied before session_changed runs, and the PRACK's transaction is handed over
  // last. If a remote description is already held, or the call is gone, the body is treated as a
  // new offer instead.
  if (is_answer) {
    apply_remote_sdp(ctx, call, body_copy(e->request), now);
    session_changes().session_changed(ctx, call, now);
    session_changes().answer_update(ctx, call, e->transaction, e->provisional, now);
  } else {
    session_changes().on_in_dialog_offer(ctx, call, e->transaction, e->provisional, e->request, now);
  }
  return std::nullopt;
}

// Draws the wait from at most the first eight characters of the token, read as hex so that they
// fit 32 bits. A far end's dialog gets 0 to 2000 ms and our own 2100 to 4000 ms, in 10 ms steps,
// so the ranges cannot overlap and the two ends do not retry together. Token 000000ff is 255: 255
// % 201 = 54 gives 540 ms, and 255 % 191 = 64 gives 2740 ms. A token with no leading hex digit
// leaves r at 0.
Duration glare_wait(std::string_view token, bool far_end_dialog) {
  uint32_t r = 0;
  std::from_chars(token.data(), token.data() + std::min<size_t>(8, token.size()), r, 16);
  if (far_end_dialog) return Duration::from_millis(uint64_t{r % 201} * 10);
  return Duration::from_millis(2100 + uint64_t{r % 191} * 10);
}

// A call that is gone waits as a far end's would.
Duration CallUsage::glare_delay(UsageContext& ctx, CallHandle call) {
  auto record = state_->calls.find(call);
  // A call this end placed takes the longer range; a received one takes the shorter.
  return glare_wait(ctx.endpoint().random_token(), record == state_->calls.end() || !record->second.placed);
}

// Once credentials are found, the endpoint resends the request, and the transaction it returns is
// attached to the session change so that later outcomes still find the call. If the resend needs a
// stream transport, the change is held under the challenged transaction. Other resend errors are
// not acted on here.
void CallUsage::answer_call_challenge(UsageContext& ctx, CallHandle call, core::TransactionId transaction,
                                      Instant now) {
  auto record = state_->calls.find(call);
  // Stays none when the call is gone; the context is still asked for credentials.
  std::optional<AccountId> account;
  if (record != state_->calls.end()) account = record->second.account;
  std::shared_ptr<const core::Credentials> credentials = ctx.answer_challenge(account, transaction);
  if (!credentials) return;  // the sweeps settle the call's failure
  auto resent = ctx.endpoint().answer_challenge(transaction, *credentials, now);
  if (resent) {
    reoffers().attach_session_change_request(call, transaction, *resent);
  } else if (resent.error().kind == core::AnswerError::Kind::Send &&
             resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport) {
    reoffers().hold_session_change_for_stream(call, transaction);
  }
}

// Claims an event when session_changes maps its transaction to a call, and otherwise hands it back
// so that another stage can take it. Each claimed outcome goes to reoffers() or, for a challenge,
// to answer_call_challenge.
Passed CallUsage::session_change_stage(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  auto owner_of = [this](core::TransactionId id) -> std::optional<CallHandle> {
    auto found = state_->session_changes.find(id);
    return found == state_->session_changes.end() ? std::nullopt : std::optional(found->second);
  };
  // Progress on a re-INVITE of ours needs no action, so it is consumed here.
  if (const auto* e = event.get<ee::ReinviteProgress>()) return owner_of(e->invite) ? Passed{} : Passed{std::move(event)};
  if (const auto* e = event.get<ee::ReinviteAnswered>()) {
    std::optional<CallHandle> call = owner_of(e->invite);
    if (!call) return event;
    // The ACK, with an empty body, is tried before the response's body is processed. If it could
    // not be built for want of a stream transport it is kept for one, and processing goes on
    // either way.
    auto acked = ctx.endpoint().acknowledge_invite(e->invite, std::make_shared<const Bytes>(), now);
    if (!acked && acked.error().kind == core::AckError::Kind::Build &&
        acked.error().build.kind == core::SendError::Kind::NeedsStreamTransport)
      keep_for_stream(deferred::InviteAck{e->invite, std::make_shared<const Bytes>()});
    reoffers().on_ack(ctx, *call, e->invite, body_copy(e->response), now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::ReinviteFailed>()) {
    std::optional<CallHandle> call = owner_of(e->invite);
    if (!call) return event;
    reoffers().on_glare_response(ctx, *call, e->invite, e->status, e->response, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::ReinviteGlare>()) {
    std::optional<CallHandle> call = owner_of(e->invite);
    if (!call) return event;
    // The event brings its own wait, unlike a 491 in the Response branch below, whose wait comes
    // from glare_delay.
    reoffers().on_session_change_refused(ctx, *call, e->invite, e->retry_in, e->response, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::Response>()) {
    std::optional<CallHandle> call = owner_of(e->transaction);
    if (!call) return event;
    // The 491 test must come before the test for 300 and up, which would otherwise take it. A code
    // below 200 matches no branch and is consumed without action.
    uint16_t code = e->status.code();
    if (code >= 200 && code < 300)
      reoffers().on_ack(ctx, *call, e->transaction, body_copy(e->response), now);
    else if (code == 491)
      reoffers().on_session_change_refused(ctx, *call, e->transaction, glare_delay(ctx, *call), e->response, now);
    else if (code >= 300)
      reoffers().on_glare_response(ctx, *call, e->transaction, e->status, e->response, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::RequestFailed>()) {
    std::optional<CallHandle> call = owner_of(e->transaction);
    if (!call) return event;
    // This event is passed on without a status or a response, so both optional arguments are none.
    reoffers().retry_after_glare(ctx, *call, e->transaction, std::nullopt, std::nullopt, now);
    return std::nullopt;
  }
  // Both kinds of challenge reduce to a transaction id and share the path below.
  std::optional<core::TransactionId> challenged;
  if (const auto* e = event.get<ee::Challenged>()) challenged = e->transaction;
  if (const auto* e = event.get<ee::TokenChallenged>()) challenged = e->transaction;
  if (!challenged) return event;
  std::optional<CallHandle> call = owner_of(*challenged);
  if (!call) return event;
  answer_call_challenge(ctx, *call, *challenged, now);
  return std::nullopt;
}

}  // namespace tovrek::ua
