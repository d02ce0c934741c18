#pragma once
// Whether an account's own connection is there for its requests.
#include <cstdint>

#include "tovrek-base/time.hpp"

namespace tovrek::ua {

struct FlowCheck {
  enum class Kind : uint8_t { Ready, WaitUntil, GaveUp };
  Kind kind = Kind::Ready;
  Instant until;  // WaitUntil only

  static FlowCheck ready() { return {}; }
  static FlowCheck wait_until(Instant t) { return {Kind::WaitUntil, t}; }
  static FlowCheck gave_up() { return {Kind::GaveUp, {}}; }
};

}  // namespace tovrek::ua
