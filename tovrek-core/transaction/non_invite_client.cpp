/*
 * Carries a non-INVITE request from its creation to a final response or a time-out.
 * non_invite_client_new arms the timers and returns the request for its first sending; on_timer
 * resends the stored copy, and on_response decides what is passed up and stops the resending.
 */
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
  if (!t.reliable) t.armed[NonInviteClient::Timer::E] = now + std::min(timers.t1, timers.t2);
  // Armed on every hop and not moved by provisional responses: 32 s in all with T1 at 500 ms.
  t.armed[NonInviteClient::Timer::F] = now + timers.t1.saturating_mul(64);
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
  // After the final response, repeats leave here with pass_up false and are absorbed.
  if (!status || (state != State::Trying && state != State::Proceeding)) return step;
  step.pass_up = true;
  if (status->code() < 200) {
    if (state == State::Trying) {
      state = State::Proceeding;
      // Only the first provisional response moves Timer E, so a stream of them cannot keep
      // postponing the resend. The check keeps E unarmed on a reliable hop.
      if (armed[Timer::E]) armed[Timer::E] = now + timers.t2;
    }
    return step;
  }
  state = State::Completed;
  armed[Timer::E].reset();
  // Left armed, Timer F could end an answered transaction as timed out.
  armed[Timer::F].reset();
  Duration wait = reliable ? Duration::zero() : timers.t4;
  if (wait.is_zero()) {
    state = State::Terminated;
    armed.clear();
    step.output.ended = true;
  } else {
    armed[Timer::K] = now + wait;
  }
  return step;
}

MachineOutput NonInviteClient::on_timer(Instant now) {
  MachineOutput out;
  auto which = armed.due(now);
  if (!which) return out;

  switch (*which) {
    case Timer::E:
      if (retransmissions < UINT32_MAX) retransmissions += 1;
      // Proceeding resends at a steady T2; Trying backs off up to it.
      if (state == State::Proceeding)
        armed[Timer::E] = now + timers.t2;
      else
        armed[Timer::E] = now + std::min(backoff(timers.t1, retransmissions), timers.t2);
      out.message = request;
      out.retransmission = true;
      break;
    case Timer::F:
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      out.end_kind = EndKind::TimedOut;
      break;
    default:  // K
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      break;
  }
  return out;
}

}  // namespace tovrek::core
