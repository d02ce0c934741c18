// The host's answer to an offer the far end made in the answers to this
// end's INVITE: in a reliable provisional (it goes out in the PRACK) or in
// the 2xx to an INVITE without an offer (it goes out in the ACK).
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

// Whether the call owes the far end an answer in a PRACK or an ACK.
bool owes_prack_or_ack_answer(const CallRecord& record) {
  const bool owes_ack = record.placed && !record.signalling.acknowledged && record.signalling.dialog &&
                        (record.state == CallState::Confirmed || record.state == CallState::Consulting);
  return record.signalling.pending_prack || owes_ack;
}

}  // namespace

Result<void, Error> CallSessionChanges::accept_session_change(UsageContext& ctx, CallHandle call,
                                                              core::SharedBytes answer, Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  const bool held_offer = record.offer_answer.held_offer.has_value();
  if (!held_offer && !owes_prack_or_ack_answer(record)) return make_unexpected(Error(error::WrongState{record.state}));
  if (!answer) return make_unexpected(Error(error::NoSession{}));
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*answer), ctx.sdp_limits());
  if (!parsed) return make_unexpected(Error(error::Sdp{parsed.error()}));
  if (held_offer) return accept_held_offer(ctx, call, std::move(*parsed), std::move(answer), now);
  return send_session_answer(ctx, call, std::move(*parsed), std::move(answer), false, now);
}

Result<void, Error> CallSessionChanges::accept_session_change(UsageContext& ctx, CallHandle call,
                                                              const core::sdp::SessionDescription& answer,
                                                              Instant now) {
  auto found = state_.calls.find(call);
  if (found == state_.calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  if (record.offer_answer.held_offer) return accept_held_offer(ctx, call, answer, std::nullopt, now);
  if (!owes_prack_or_ack_answer(record)) return make_unexpected(Error(error::WrongState{record.state}));
  const std::string text = answer.to_string();
  return send_session_answer(ctx, call, answer, std::make_shared<const Bytes>(text.begin(), text.end()), true, now);
}

Result<void, Error> CallSessionChanges::send_session_answer(UsageContext& ctx, CallHandle call,
                                                            core::sdp::SessionDescription answer,
                                                            core::SharedBytes text, bool written_here, Instant now) {
  CallRecord& record = state_.calls.at(call);
  const auto keep = [&](CallRecord& r) {
    if (written_here)
      r.set_local_sdp(std::move(answer), std::move(text));
    else
      r.set_local_sdp(std::move(answer));
  };
  if (record.signalling.pending_prack) {
    const core::ProvisionalId provisional = *record.signalling.pending_prack;
    auto sent = ctx.endpoint().send_prack(provisional, text, now);
    if (sent) {
      calls_.track_call_request(call, *sent, CallRequestKind::Prack);
    } else if (sent.error().kind == core::AckError::Kind::Build &&
               sent.error().build.kind == core::SendError::Kind::NeedsStreamTransport) {
      calls_.keep_for_stream(deferred::Prack{provisional, text});
    } else {
      return make_unexpected(Error(error::Ack{sent.error()}));
    }
    CallRecord& r = state_.calls.at(call);
    r.signalling.pending_prack.reset();
    keep(r);
  } else {
    auto acked = ctx.endpoint().acknowledge(*record.signalling.dialog, text, now);
    if (!acked) {
      if (acked.error().kind != core::AckError::Kind::Build ||
          acked.error().build.kind != core::SendError::Kind::NeedsStreamTransport)
        return make_unexpected(Error(error::Ack{acked.error()}));
      calls_.keep_for_stream(deferred::DialogAck{*record.signalling.dialog, text});
    }
    record.signalling.acknowledged = true;
    keep(record);
  }
  ctx.pump(now);
  return {};
}

}  // namespace tovrek::ua
