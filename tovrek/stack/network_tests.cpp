/*
 * Works out when the running network tests next need the poll, and writes a server probe's outcome
 * into the test that started it.
 */
#include "tovrek/stack/network_tests.hpp"

#include <variant>

#include "tovrek/engine/deadlines.hpp"

namespace tovrek::stack {

std::optional<Instant> NetworkTests::next_deadline() const {
  std::optional<Instant> due;
  for (const NetworkTestRecord& t : running) {
    due = engine::earlier_deadline(due, t.deadline);
    // Measuring can end before the deadline: begun at 10 s for 5 s with a deadline of 30 s, the
    // test is due at 15 s.
    if (t.echo == NetworkTestRecord::Echo::Measuring)
      due = engine::earlier_deadline(due, t.measuring_since + t.echo_duration);
  }
  return due;
}

void NetworkTests::probe_answered(const ua::event::ServerProbed& probed) {
  for (NetworkTestRecord& t : running) {
    // Requiring Open makes the first outcome final, as each branch below moves the test out of
    // that state.
    if (!t.probe || *t.probe != probed.probe || t.server != NetworkTestRecord::Server::Open) continue;
    if (const auto* answered = std::get_if<ua::probe_outcome::Answered>(&probed.outcome)) {
      t.server = NetworkTestRecord::Server::Answered;
      t.server_status = answered->status.code();
      t.server_round_trip = answered->round_trip;
    } else if (std::holds_alternative<ua::probe_outcome::TransportFailed>(probed.outcome)) {
      t.server = NetworkTestRecord::Server::TransportFailed;
    } else {
      t.server = NetworkTestRecord::Server::NoAnswer;
    }
    return;
  }
}

}  // namespace tovrek::stack
