#pragma once
// A call's session timer (RFC 4028): the interval in force, which end
// refreshes, and when the timer acts next.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::ua {

class Agent;

enum class Refresher : uint8_t { ThisEnd, OtherEnd };

struct SessionTimer {
  Duration interval;
  Instant due_at;
  std::optional<Duration> min_se;
  Refresher refresher = Refresher::ThisEnd;
  bool retried = false;  // the INVITE was already re-sent after a 422

  // This end refreshes and the timer came: send the refresh, arm again.
  static void on_tick(Agent& agent, CallHandle call, Instant now);
};

}  // namespace tovrek::ua
