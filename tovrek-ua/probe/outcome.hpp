#pragma once
// What a server probe found: the OPTIONS sent to an account's server was
// answered (and how fast), timed out, or could not leave.
#include <cstdint>
#include <variant>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/status_code.hpp"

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

}  // namespace tovrek::ua
