// Regular nomination by the controlling agent: once a component has a valid
// pair, the best one is nominated when nothing better is still being checked
// or when the nomination wait has run out.
#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

// The usable valid pair of highest priority; among equals the later one.
std::optional<size_t> IceAgent::best_valid_pair(size_t s, uint16_t component) const {
  return valid_list.best(s, component);
}

std::optional<Instant> IceAgent::nomination_at(size_t s, const IceComponent& component) const {
  if (role != IceRole::Controlling || gathering != GatheringState::Gathered) return std::nullopt;
  const IceStream& stream = streams[s];
  if (stream.state != StreamState::Running || !stream.checks_enabled) return std::nullopt;
  if (component.selected || component.nominating || !component.first_valid_at) return std::nullopt;
  const std::optional<size_t> v = best_valid_pair(s, component.id);
  if (!v) return std::nullopt;
  const ValidPair* best = &valid_list[*v];
  const std::optional<uint64_t> top = check_list.highest_pending(s, component.id);
  const bool better_pending = top && *top > best->priority;
  return better_pending ? *component.first_valid_at + config.nomination_wait : *component.first_valid_at;
}

std::optional<Instant> IceAgent::nomination_due() const {
  std::optional<Instant> best;
  for (size_t s = 0; s < streams.size(); ++s) {
    for (const IceComponent& c : streams[s].components) {
      auto at = nomination_at(s, c);
      if (at && (!best || *at < *best)) best = at;
    }
  }
  return best;
}

// The nominating check is the pair's next paced check, sent with USE-CANDIDATE.
void IceAgent::step_nomination(Instant now) {
  for (size_t s = 0; s < streams.size(); ++s) {
    IceStream& stream = streams[s];
    for (IceComponent& component : stream.components) {
      auto at = nomination_at(s, component);
      if (!at || *at > now) continue;
      auto n = check_list.position(valid_list[*best_valid_pair(s, component.id)].pair);
      if (!n) continue;
      check_list.update(*n, [](CandidatePair& p) { p.nominating = true; });
      const uint32_t id = check_list[*n].id;
      component.nominating = id;
      if (std::find(stream.triggered.begin(), stream.triggered.end(), id) == stream.triggered.end())
        stream.triggered.push_back(id);
      arm_pacing(now);
    }
  }
}

}  // namespace tovrek::nat
