#pragma once
// Why the host says a transport failed.
#include <cstdint>
#include <string>

namespace tovrek::core {

enum class TransportFailureReason : uint8_t { Refused, Reset, Unreachable, TimedOut, Closed, Other };

// "refused", "reset", "unreachable", "timed-out", "closed", "other".
std::string to_string(TransportFailureReason reason);

}  // namespace tovrek::core
