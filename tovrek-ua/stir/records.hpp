#pragma once
// What the caller verification usage keeps: the calls waiting for their
// certificate with when each stops waiting, the trust settings and the
// replay cache.
#include <optional>

#include "tovrek-identity/verify/replay_cache.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/stir/pending.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"

namespace tovrek::ua {

struct VerificationUsage::State {
  Table<CallHandle, WaitingVerification> waits;
  TimerIndex<CallHandle> deadlines;
  std::optional<StirTrust> trust;
  std::optional<identity::ReplayCache> replay_cache;
};

}  // namespace tovrek::ua
