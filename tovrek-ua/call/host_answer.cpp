// The host's answer to an offer the far end made in the answers to this
// end's INVITE: in a reliable provisional (it goes out in the PRACK) or in
// the 2xx to an INVITE without an offer (it goes out in the ACK).
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::accept_session_change(CallHandle call, core::SharedBytes answer, Instant now) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  if (record.held_offer) return accept_held_offer(call, std::move(answer), now);
  const bool owes_ack = record.placed && !record.acknowledged && record.dialog &&
                        (record.state == CallState::Confirmed || record.state == CallState::Consulting);
  if (!record.pending_prack && !owes_ack) return make_unexpected(Error(error::WrongState{record.state}));
  if (!answer) return make_unexpected(Error(error::NoSession{}));
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*answer), sdp_limits());
  if (!parsed) return make_unexpected(Error(error::Sdp{parsed.error()}));

  if (record.pending_prack) {
    const core::ProvisionalId provisional = *record.pending_prack;
    auto sent = endpoint_.send_prack(provisional, answer, now);
    if (sent) {
      calls_.track_call_request(call, *sent, CallRequestKind::Prack);
    } else if (sent.error().kind == core::AckError::Kind::Build &&
               sent.error().build.kind == core::SendError::Kind::NeedsStreamTransport) {
      defer_send(deferred::Prack{provisional, answer});
    } else {
      return make_unexpected(Error(error::Ack{sent.error()}));
    }
    CallRecord& r = calls_.state().calls.at(call);
    r.pending_prack.reset();
    r.set_local_sdp(std::move(*parsed));
  } else {
    auto acked = endpoint_.acknowledge(*record.dialog, answer, now);
    if (!acked) {
      if (acked.error().kind != core::AckError::Kind::Build ||
          acked.error().build.kind != core::SendError::Kind::NeedsStreamTransport)
        return make_unexpected(Error(error::Ack{acked.error()}));
      defer_send(deferred::DialogAck{*record.dialog, answer});
    }
    record.acknowledged = true;
    record.set_local_sdp(std::move(*parsed));
  }
  drive(now);
  return {};
}

}  // namespace tovrek::ua
