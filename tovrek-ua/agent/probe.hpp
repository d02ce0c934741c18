#pragma once
// A server probe: an OPTIONS sent to an account's server to see whether
// and how fast it answers.
#include <cstdint>
#include <variant>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::ua {

namespace probe_outcome {
struct Answered {
  core::StatusCode status;
  Duration round_trip;
};
struct TimedOut {};
struct TransportFailed {};
}  // namespace probe_outcome

using ProbeOutcome = std::variant<probe_outcome::Answered, probe_outcome::TimedOut, probe_outcome::TransportFailed>;

struct ProbeRecord {
  AccountId account = 0;
  core::NonInviteClientHandle transaction;
  Instant sent_at;
};

}  // namespace tovrek::ua
