#pragma once
// What a change of the host's lifecycle asks of the keep-alives: the
// accounts noted as changed rescheduled at once. The keep-alive usage
// provides it.
#include "tovrek-base/time.hpp"

namespace tovrek::ua {

class UsageContext;

class KeepaliveSweep {
 public:
  virtual void sweep(UsageContext& ctx, Instant now) = 0;

 protected:
  KeepaliveSweep() = default;
  KeepaliveSweep(const KeepaliveSweep&) = default;
  KeepaliveSweep& operator=(const KeepaliveSweep&) = default;
  ~KeepaliveSweep() = default;
};

}  // namespace tovrek::ua
