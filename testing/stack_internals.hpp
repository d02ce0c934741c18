#pragma once
// The parts of a stack its tests and benchmarks inspect or drive directly.
// The library reaches them only through the stack's own methods; this is the
// one route in, and only tests and benchmarks include it. A test that
// drives the agent or the engine includes its header itself.
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

struct StackInternals {
  static ua::Agent& agent(Stack& stack) { return stack.agent_; }
  static const ua::Agent& agent(const Stack& stack) { return stack.agent_; }
  static engine::Engine& engine(Stack& stack) { return stack.engine_; }
  static const engine::Engine& engine(const Stack& stack) { return stack.engine_; }
  static std::set<uint32_t>& media_calls(Stack& stack) { return stack.media_calls_; }
  static const std::set<uint32_t>& media_calls(const Stack& stack) { return stack.media_calls_; }
  static const std::map<uint32_t, std::optional<session::SrtpPolicy>>& account_srtp_modes(const Stack& stack) {
    return stack.account_srtp_modes_;
  }
};

}  // namespace tovrek::stack
