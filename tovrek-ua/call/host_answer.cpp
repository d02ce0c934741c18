// The host's answer to an offer the far end made in the answers to this
// end's INVITE, sent: in a reliable provisional (it goes out in the PRACK)
// or in the 2xx to an INVITE without an offer (it goes out in the ACK). The
// host's command checks it first (call_commands.cpp).
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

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
