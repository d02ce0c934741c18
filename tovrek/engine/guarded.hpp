#pragma once
// Reaching a call's media session from the stack's side: the weak reference
// the call-media handle registry keeps, and the held session a DTMF send runs
// on, entered on this thread's re-entry list before its mutex is taken.
#include <cstdint>
#include <memory>
#include <optional>

#include "tovrek-base/reentry_guard.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// None when the call has no media session.
std::weak_ptr<session::SharedMediaSession> media_sessions_get(const Engine& engine, uint32_t call);

// A session entered on this thread and locked; unlocked, then left, when it goes.
class HeldSession {
 public:
  explicit HeldSession(std::shared_ptr<session::SharedMediaSession> shared);
  HeldSession(const HeldSession&) = delete;
  HeldSession& operator=(const HeldSession&) = delete;

  // False on a re-entry: nothing was locked.
  bool entered() const { return scope_.entered(); }
  session::MediaSession& session() { return **guard_; }
  bool was_poisoned() const { return guard_->was_poisoned(); }

 private:
  std::shared_ptr<session::SharedMediaSession> shared_;
  ReentryScope scope_;
  std::optional<session::MediaSession::Guard> guard_;
};

// None when the call has no media session, when this thread is already
// inside it, or when its media has ended.
std::unique_ptr<HeldSession> call_send_dtmf_guarded(Engine& engine, uint32_t call);

}  // namespace tovrek::engine
