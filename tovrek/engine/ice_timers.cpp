#include "tovrek/engine/ice_timers.hpp"

#include "tovrek/engine/deadlines.hpp"

namespace tovrek::engine {
void session_poll_step(MediaSession& session, Instant now) {
  auto* full = std::get_if<SessionIce::Full>(&session.ice.value);
  if (!full || !full->agent) return;
  if (auto due = full->agent->poll_timeout(); !due || *due > now) return;
  fill_transaction_ids(*full->agent, full->generator);
  full->agent->handle_timeout(now);
  apply_ice_events(session);
}

std::optional<Instant> session_next_deadline(const MediaSession& session) {
  const auto* full = std::get_if<SessionIce::Full>(&session.ice.value);
  if (!full || !full->agent) return std::nullopt;
  return full->agent->poll_timeout();
}

void Engine::poll_ice(Instant now) {
  for (auto& [call, shared] : media.media_sessions) {
    MediaSession::Guard s = MediaSession::lock(*shared);
    session_poll_step(*s, now);
  }
  for (auto& [call, plan] : media.ice_plans) {
    auto* full = std::get_if<IcePlan::Full>(&plan.value);
    if (!full || !full->agent) continue;
    fill_transaction_ids(*full->agent, full->generator);
    full->agent->handle_timeout(now);
  }
}

std::optional<Instant> ice_next_timeout(Engine& engine) {
  std::optional<Instant> best;
  for (auto& [call, shared] : engine.media.media_sessions) {
    MediaSession::Guard s = MediaSession::lock(*shared);
    best = earlier_deadline(best, session_next_deadline(*s));
  }
  for (const auto& [call, plan] : engine.media.ice_plans)
    if (const auto* full = std::get_if<IcePlan::Full>(&plan.value); full && full->agent)
      best = earlier_deadline(best, full->agent->poll_timeout());
  return best;
}

}  // namespace tovrek::engine
