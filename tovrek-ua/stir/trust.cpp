#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

void Agent::set_stir_trust(StirTrust trust) {
  // A cache made before any settings came is replaced by one of their bound.
  if (!stir_trust_ || !replay_cache_ || replay_cache_->bound() != trust.replay_bound)
    replay_cache_.emplace(trust.replay_bound);
  stir_trust_ = std::move(trust);
}

}  // namespace tovrek::ua
