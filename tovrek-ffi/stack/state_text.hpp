#pragma once
// The stack's state text: the stack-side lines (transports, queues,
// signalling counters, RTP ports, log, last refusals) after the engine's
// part, the whole redacted and at most 16383 bytes with its first line.
#include <string>

#include "tovrek-ffi/stack/api_stack.hpp"

namespace tovrek::ffi {

inline constexpr size_t kStateTextLimit = 16383;

// With the stack mutex and the diagnostics mutex held.
std::string stack_state_text_body(const LastErrorsRing& ring, TovrekHandle handle, ApiStack& stack);

}  // namespace tovrek::ffi
