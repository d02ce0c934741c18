#include "tovrek/engine/deadlines.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

namespace {

// A board entry counts while the tables still hold its session for its call.
auto filed_session(const Engine& engine) {
  return [&sessions = engine.media.media_sessions](uint32_t call, const session::SharedMediaSession* session) {
    auto found = sessions.find(call);
    return found != sessions.end() && found->second.get() == session;
  };
}

}  // namespace

// A session whose deadline has not come has nothing to run, so only the due
// ones are stepped, in call order; the board names them without a walk.
void Engine::handle_timeout(Instant now) {
  for (uint32_t call : media.session_deadlines->due(now, filed_session(*this))) {
    auto found = media.media_sessions.find(call);
    if (found == media.media_sessions.end()) continue;
    std::shared_ptr<session::SharedMediaSession> shared = found->second;
    session::MediaSession::Guard s = session::MediaSession::lock(*shared);
    s->poll_step(now);
  }
  for (auto& [call, plan] : media.ice_plans) {
    auto* full = std::get_if<session::IcePlan::Full>(&plan.value);
    if (!full || !full->agent) continue;
    session::fill_transaction_ids(*full->agent, full->generator);
    full->agent->handle_timeout(now);
  }
}

std::optional<Instant> Engine::next_deadline() const {
  std::optional<Instant> best = media.session_deadlines->earliest(filed_session(*this));
  for (const auto& [call, plan] : media.ice_plans)
    if (const auto* full = std::get_if<session::IcePlan::Full>(&plan.value); full && full->agent)
      best = earlier_deadline(best, full->agent->poll_timeout());
  return best;
}

}  // namespace tovrek::engine
