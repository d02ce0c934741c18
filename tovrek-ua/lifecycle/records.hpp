#pragma once
// What the lifecycle usage keeps: the state the host last heard of, the
// recovery ladder in progress and when its next rung runs.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/recovery.hpp"
#include "tovrek-ua/lifecycle/state.hpp"

namespace tovrek::ua {

struct LifecycleUsage::State {
  LifecycleState lifecycle = LifecycleState::Running;
  std::optional<Instant> next_rung_at;
  Recovery recovery;
  // The ladder that gave up had no registration to wait for (no account
  // registers): nothing failed, so the keep-alives go on.
  bool gave_up_with_nothing_awaited = false;
};

}  // namespace tovrek::ua
