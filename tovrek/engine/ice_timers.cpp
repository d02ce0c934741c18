#include "tovrek/engine/ice_timers.hpp"

#include "tovrek/engine/deadlines.hpp"

namespace tovrek::engine {

void Engine::poll_ice(Instant now) {
  for (auto& [call, shared] : media.media_sessions) {
    MediaSession::Guard s = MediaSession::lock(*shared);
    s->poll_step(now);
  }
  for (auto& [call, plan] : media.ice_plans) {
    auto* full = std::get_if<IcePlan::Full>(&plan.value);
    if (!full || !full->agent) continue;
    fill_transaction_ids(*full->agent, full->generator);
    full->agent->handle_timeout(now);
  }
}

std::optional<Instant> ice_next_timeout(Engine& engine) {
  // A session counts while the tables still hold it for its call.
  const auto& sessions = engine.media.media_sessions;
  std::optional<Instant> best = engine.media.session_deadlines->earliest(
      [&](uint32_t call, const SharedMediaSession* session) {
        auto found = sessions.find(call);
        return found != sessions.end() && found->second.get() == session;
      });
  for (const auto& [call, plan] : engine.media.ice_plans)
    if (const auto* full = std::get_if<IcePlan::Full>(&plan.value); full && full->agent)
      best = earlier_deadline(best, full->agent->poll_timeout());
  return best;
}

}  // namespace tovrek::engine
