#pragma once
// The next consent or keepalive instant of every path the agent keeps consent
// on, in deadline order, so that the timer step and its deadline look only at
// the paths that are due. The agent writes a path's instant each time what it
// is computed from changes.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"

namespace tovrek::nat {

// Names a path: a component (stream index and component id), or a previous
// path by its index. Keys order as the step walks the paths: components
// stream by stream, then previous paths.
struct PathKey {
  bool previous = false;
  size_t index = 0;  // the stream, or the previous path
  uint16_t component = 1;
  auto operator<=>(const PathKey&) const = default;
};

class PathDeadlines {
 public:
  // The path's next instant; none takes it off.
  void set(PathKey key, std::optional<Instant> at);
  std::optional<Instant> earliest() const;
  // The paths whose instant is not later than now, in key order.
  std::vector<PathKey> due(Instant now) const;
  void clear();

 private:
  using Order = std::set<std::pair<Instant, PathKey>>;
  Order order_;
  // Where each path stands in `order_`; a moved instant moves its node, so
  // the per-datagram updates allocate nothing.
  std::map<PathKey, Order::iterator> at_;
};

}  // namespace tovrek::nat
