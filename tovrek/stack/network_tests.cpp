#include "tovrek/stack/network_tests.hpp"

#include "tovrek/engine/deadlines.hpp"

namespace tovrek::stack {

std::optional<Instant> NetworkTests::next_deadline() const {
  std::optional<Instant> due;
  for (const NetworkTestRecord& t : running) {
    due = engine::earlier_deadline(due, t.deadline);
    if (t.echo == NetworkTestRecord::Echo::Measuring)
      due = engine::earlier_deadline(due, t.measuring_since + t.echo_duration);
  }
  return due;
}

}  // namespace tovrek::stack
