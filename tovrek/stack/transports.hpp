#pragma once
// The host's transports as the stack knows them: the numbers a failure
// record gives their protocols, and what the stack refuses of the bytes and
// reports the host hands it on one.
#include <cstdint>
#include <variant>

#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::stack {

// The host's number of a protocol, as a failure record carries it: 1 UDP ..
// 5 WSS (0 is "not known").
constexpr uint32_t protocol_number(core::Transport protocol) { return static_cast<uint32_t>(protocol) + 1; }

// A transport number the stack has not bound.
struct UnknownTransport {
  uint32_t transport = 0;
};

// Why the stack refused something the host handed it on a transport: the
// number names no transport of its, or the agent refused the input.
using ReceiveError = std::variant<UnknownTransport, core::InputError>;

}  // namespace tovrek::stack
