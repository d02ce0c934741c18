#pragma once
// The stack's state text as the ABI hands it out: a first line naming the
// stack and the clock reading, then the stack's own text with what only the
// ABI knows (dropped events, farewells, the log, the last refusals), at most
// 16383 bytes with its first line.
#include <string>

#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

inline constexpr size_t kStateTextLimit = 16383;

// With the stack mutex and the diagnostics mutex held.
std::string stack_state_text_body(const LastErrorsRing& ring, TovrekHandle handle, ApiStack& stack);

}  // namespace tovrek::ffi
