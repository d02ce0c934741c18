/*
 * Answers a non-INVITE request with what the transaction user supplies and keeps the latest
 * response for repeats of the request. non_invite_server_new stores the machine, on_response
 * records each accepted answer, on_request replays it, and on_timer ends the wait after the final
 * one.
 */
#include "tovrek-core/transaction/non_invite_server.hpp"

namespace tovrek::core {

Result<NewServerTransaction, HeaderError> non_invite_server_new(TransactionTable<NonInviteServer>& table, ServerIndex& index,
                                                      MergedIndex& merged, const RawMessage& request, const Hop& hop,
                                                      const Timers& timers) {
  auto method = request.method();
  if (!method) return make_unexpected(method.error());
  auto key = transaction_key_of(request, *method);
  if (!key) return make_unexpected(key.error());
  NonInviteServer t;
  t.key = key->clone();
  t.timers = timers;
  t.reliable = hop.protocol != Transport::Udp;
  t.hop = hop;
  t.request = request;
  SlotHandle h = table.insert(std::move(t));
  (void)index.insert(std::move(*key), TransactionId(TransactionKind::NonInviteServer, h.index, h.generation));
  merged.record(request.view());
  return NewServerTransaction{h, std::nullopt};
}

std::optional<MachineOutput> NonInviteServer::on_response(const RawMessage& response, Instant now) {
  auto status = response.status();
  // Once a final response is accepted, later ones are refused before anything is stored.
  if (!status || (state != State::Trying && state != State::Proceeding)) return std::nullopt;
  MachineOutput out;
  out.message = response;
  last_response = response;
  if (status->code() < 200) {
    state = State::Proceeding;
    return out;
  }
  state = State::Completed;
  // 32 s on UDP with T1 at 500 ms.
  Duration wait = reliable ? Duration::zero() : timers.t1.saturating_mul(64);
  if (wait.is_zero()) {
    state = State::Terminated;
    armed.clear();
    // The same output still carries the final response, so the caller has both to send it and to
    // finish the transaction.
    out.ended = true;
  } else {
    armed[Timer::J] = now + wait;
  }
  return out;
}

MachineOutput NonInviteServer::on_request() const {
  MachineOutput out;
  // In Trying there is no response to repeat yet.
  if (state != State::Proceeding && state != State::Completed) return out;
  out.message = last_response;
  out.retransmission = last_response.has_value();
  return out;
}

MachineOutput NonInviteServer::on_timer(Instant now) {
  MachineOutput out;
  if (!armed.due(now)) return out;
  // J is the only timer, so no switch is needed; end_kind stays None, a normal end.
  state = State::Terminated;
  armed.clear();
  out.ended = true;
  return out;
}

}  // namespace tovrek::core
