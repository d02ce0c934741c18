// The 0-100 score of a stream's statistics.
#include <algorithm>
#include <cmath>

#include "tovrek/session/statistics.hpp"

namespace tovrek::session {
namespace {

float seconds_of(Duration d) {
  return static_cast<float>(d.secs()) + static_cast<float>(d.subsec_nanos()) / 1e9f;
}

}  // namespace

float StreamStatistics::score() const {
  const float loss = 5.0f * quality.loss_rate;
  const float rtt = round_trip ? seconds_of(*round_trip) / 0.8f : 0.0f;
  const float delay = 2.0f * seconds_of(quality.delay);
  // A loss rate that is not a number leaves the other two to decide.
  const float worst = std::isnan(loss) ? std::max(rtt, delay) : std::max({loss, rtt, delay});
  return 100.0f * (1.0f - std::min(1.0f, worst));
}

}  // namespace tovrek::session
