#include "tovrek-core/transaction/non_invite_client.hpp"

#include <algorithm>

namespace tovrek::core {

Result<NewClientTransaction, HeaderError> non_invite_client_new(TransactionTable<NonInviteClient>& table,
                                                                ClientIndex& index, const RawMessage& request,
                                                                const Hop& hop, const Timers& timers, Instant now) {
  auto key = request_key(request);
  if (!key) return make_unexpected(key.error());
  NonInviteClient t;
  t.reliable = hop.protocol != Transport::Udp;
  if (!t.reliable) t.armed.at[NonInviteClient::kTimerE] = now + std::min(timers.t1, timers.t2);
  t.armed.at[NonInviteClient::kTimerF] = now + timers.t1.saturating_mul(64);
  t.key = *key;
  t.hop = hop;
  t.request = request;
  t.timers = timers;
  SlotHandle h = table.insert(std::move(t));
  (void)index.insert(std::move(*key), TransactionId(TransactionKind::NonInviteClient, h.index, h.generation));
  return NewClientTransaction{h, request};
}

NonInviteClient::ResponseStep NonInviteClient::on_response(const RawMessageView& response, Instant now) {
  ResponseStep step;
  auto status = response.status();
  if (!status || (state != kTrying && state != kProceeding)) return step;
  step.pass_up = true;
  if (status->code() < 200) {
    if (state == kTrying) {
      state = kProceeding;
      if (armed.at[kTimerE]) armed.at[kTimerE] = now + timers.t2;
    }
    return step;
  }
  state = kCompleted;
  armed.at[kTimerE].reset();
  armed.at[kTimerF].reset();
  Duration wait = reliable ? Duration::zero() : timers.t4;
  if (wait.is_zero()) {
    state = kTerminated;
    armed.clear();
    step.output.ended = true;
  } else {
    armed.at[kTimerK] = now + wait;
  }
  return step;
}

MachineOutput NonInviteClient::on_timer(Instant now) {
  MachineOutput out;
  auto which = armed.due(now);
  if (!which) return out;

  switch (*which) {
    case kTimerE:
      if (retransmissions < UINT32_MAX) retransmissions += 1;
      if (state == kProceeding)
        armed.at[kTimerE] = now + timers.t2;
      else
        armed.at[kTimerE] = now + std::min(backoff(timers.t1, retransmissions), timers.t2);
      out.message = request;
      out.retransmission = true;
      break;
    case kTimerF:
      state = kTerminated;
      armed.clear();
      out.ended = true;
      out.end_kind = EndKind::TimedOut;
      break;
    default:  // K
      state = kTerminated;
      armed.clear();
      out.ended = true;
      break;
  }
  return out;
}

}  // namespace tovrek::core
