/*
 * Runs the server side of one INVITE as a state machine. invite_server_new stores it in
 * Proceeding; on_response then moves it to Accepted on a 2xx or to Completed on another final
 * status, and arms the timers. From there ACKs and timers lead it to Terminated. The steps share
 * last_response, which on_request and Timer G both resend, and the set of armed timers, cleared
 * whenever the machine ends.
 */
#include "tovrek-core/transaction/invite_server.hpp"

#include <algorithm>

#include "tovrek-core/message/writer.hpp"
#include "tovrek-core/transaction/invite_client.hpp"

namespace tovrek::core {

std::optional<RawMessage> trying_response(const RawMessage& request) {
  auto written = write_response(build_response_headers(request, StatusCode(100)));
  if (!written) return std::nullopt;
  return std::move(*written);
}

Result<NewServerTransaction, HeaderError> invite_server_new(TransactionTable<InviteServer>& table, ServerIndex& index,
                                                       MergedIndex& merged, const RawMessage& request, const Hop& hop,
                                                       const Timers& timers) {
  auto method = request.method();
  if (!method) return make_unexpected(method.error());
  auto key = transaction_key_of(request, *method);
  if (!key) return make_unexpected(key.error());
  InviteServer t;
  // The key is needed twice: this copy stays with the machine, the original is moved into the
  // index below.
  t.key = key->clone();
  t.last_response = trying_response(request);
  t.timers = timers;
  t.reliable = hop.protocol != Transport::Udp;
  t.hop = hop;
  t.request = request;
  // Copied before `t` is moved into the table, since reading it from `t` afterwards would read a
  // moved-from value.
  std::optional<RawMessage> trying = t.last_response;
  SlotHandle h = table.insert(std::move(t));
  // A transaction already under the same key loses its index entry.
  (void)index.insert(std::move(*key), TransactionId(TransactionKind::InviteServer, h.index, h.generation));
  merged.record(request.view());
  return NewServerTransaction{h, std::move(trying)};
}

std::optional<MachineOutput> InviteServer::on_response(const RawMessage& response, Instant now) {
  auto status = response.status();
  if (!status) return std::nullopt;
  const uint16_t code = status->code();
  const bool success = code >= 200 && code < 300;
  MachineOutput out;
  out.message = response;
  if (state == State::Accepted) {
    // Further 2xx responses (forks of this end's own making) go out as
    // they come; the stored one keeps being the one resent.
    if (!success) return std::nullopt;
    return out;
  }
  // A second final response is refused here, before any field is written.
  if (state != State::Proceeding) return std::nullopt;
  last_response = response;
  // A provisional response arms no timer, so the machine stays in Proceeding until a final one
  // comes.
  if (code < 200) return out;
  retransmissions = 0;
  if (!reliable) armed[Timer::G] = now + std::min(timers.t1, timers.t2);
  if (success) {
    state = State::Accepted;
    // With T1 at 500 ms this is 32 s.
    armed[Timer::L] = now + timers.t1.saturating_mul(64);
  } else {
    state = State::Completed;
    armed[Timer::H] = now + timers.t1.saturating_mul(64);
  }
  return out;
}

MachineOutput InviteServer::on_request() const {
  MachineOutput out;
  if (state != State::Proceeding && state != State::Completed) return out;
  out.message = last_response;
  // False when the 100 Trying could not be written and nothing has replaced it: the output is then
  // empty.
  out.retransmission = last_response.has_value();
  return out;
}

InviteServer::AckStep InviteServer::on_ack(Instant now) {
  AckStep step;
  if (state == State::Completed) {
    state = State::Confirmed;
    armed[Timer::G].reset();
    armed[Timer::H].reset();
    Duration wait = reliable ? Duration::zero() : timers.t4;
    // Tests the duration, not the hop, so a T4 of zero also ends the transaction at once on UDP.
    if (wait.is_zero()) {
      state = State::Terminated;
      armed.clear();
      step.output.ended = true;
    } else {
      armed[Timer::I] = now + wait;
    }
  } else if (state == State::Accepted) {
    // The state stays Accepted, so repeated ACKs are passed to the dialog too.
    step.to_dialog = true;
    (void)ack_seen();
  }
  return step;
}

bool InviteServer::ack_seen() {
  if (state != State::Accepted) return false;
  // Timer L keeps running; this flag makes its firing a normal end instead of a time-out.
  acknowledged = true;
  armed[Timer::G].reset();
  return true;
}

MachineOutput InviteServer::on_timer(Instant now) {
  MachineOutput out;
  auto which = armed.due(now);
  if (!which) return out;

  switch (*which) {
    case Timer::G:
      // Stops at the maximum, as wrapping to 0 would restart the backoff.
      if (retransmissions < UINT32_MAX) retransmissions += 1;
      armed[Timer::G] = now + std::min(backoff(timers.t1, retransmissions), timers.t2);
      out.message = last_response;
      out.retransmission = last_response.has_value();
      break;
    case Timer::H:
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      out.end_kind = EndKind::TimedOut;
      break;
    case Timer::I:
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      break;
    default:  // L
      state = State::Terminated;
      armed.clear();
      out.ended = true;
      if (!acknowledged) out.end_kind = EndKind::TimedOut;
      break;
  }
  return out;
}

}  // namespace tovrek::core
