#include "tovrek/engine/guarded.hpp"

namespace tovrek::engine {

using session::SharedMediaSession;

std::weak_ptr<SharedMediaSession> media_sessions_get(const Engine& engine, uint32_t call) {
  auto it = engine.media.media_sessions.find(call);
  if (it == engine.media.media_sessions.end()) return {};
  return it->second;
}

HeldSession::HeldSession(std::shared_ptr<SharedMediaSession> shared)
    : shared_(std::move(shared)), scope_(session::reentry_key(*shared_)) {
  if (scope_.entered()) guard_.emplace(*shared_);
}

std::unique_ptr<HeldSession> call_send_dtmf_guarded(Engine& engine, uint32_t call) {
  std::shared_ptr<SharedMediaSession> shared = media_sessions_get(engine, call).lock();
  if (!shared) return nullptr;
  auto held = std::make_unique<HeldSession>(std::move(shared));
  if (!held->entered() || held->session().ended) return nullptr;
  return held;
}

}  // namespace tovrek::engine
