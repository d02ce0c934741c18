/*
 * Turns a media handle into a locked session, and words the refusals given when that cannot be
 * done. The constructor looks the handle up, marks this thread, marks the session as entered,
 * locks it and works out the instant, in that order. A step that fails stores its refusal and
 * returns, so refusal() has to be tested before session() is used.
 */
#include "tovrek-ffi/media/media_frame.hpp"

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

ApiError media_ended() {
  return ApiError(TovrekStatus::WrongState,
                  "this call's media has ended: the call is over or its stack was destroyed, and all that is left to "
                  "do with the handle is release it");
}

ApiError call_has_no_media() {
  return ApiError(TovrekStatus::WrongState,
                  "this call has no media: it was not placed or answered with a media address of its own, or its "
                  "negotiation has not settled yet");
}

ApiError media_reentered() {
  return ApiError(TovrekStatus::Busy, "this thread is already inside this call's media, further down its own call stack");
}

ApiError now_ms_beyond_clock(uint64_t now_ms) {
  return api_error(TovrekStatus::InvalidArgument, "now_ms is {}, which is further ahead than a clock reaches", now_ms);
}

MediaFrame::MediaFrame(TovrekHandle media, std::optional<uint64_t> now_ms, MediaPeek peek) {
  // A thread that held one session and blocked on a second could deadlock with another thread
  // doing the reverse, so a frame already listed here refuses the new one before any lock.
  if (!FrameList::empty()) [[unlikely]] {
    refusal_ = inside_media_frame();
    return;
  }
  auto found = call_media_entries().with_current(media, [&](const CallMediaEntry& entry) noexcept {
    // Before the reference counts, which sit on the session's first line.
    prefetch_media(entry);
    if (peek.run != nullptr) peek.run(entry, peek.context);
    return reach_media(entry);
  });
  if (!found) [[unlikely]] {
    refusal_ = std::move(found.error());
    return;
  }
  listed_.emplace(found->stack);
  shared_ = std::move(found->shared);
  if (!shared_) [[unlikely]] {
    refusal_ = media_ended();
    return;
  }
  // Tested before the lock, because blocking on a mutex this thread already holds would never
  // return.
  entered_.emplace(session::reentry_key(*shared_));
  if (!entered_->entered()) [[unlikely]] {
    refusal_ = media_reentered();
    return;
  }
  guard_.emplace(*shared_, session::MediaSession::Guard::OwnerTells{});
  // A session can outlive its call's media, and the flag is read only under the mutex. From here
  // on a refusal leaves the guard held, which is why enter_media calls returned() on refused
  // frames too.
  if ((*guard_)->ended) [[unlikely]] {
    refusal_ = media_ended();
    return;
  }
  context_.device_mode = found->device_mode;
  if (now_ms) {
    auto now = media_instant(found->base_instant, *now_ms);
    if (!now) [[unlikely]] {
      refusal_ = std::move(now.error());
      return;
    }
    context_.now = *now;
  }
}

Result<ua::CallHandle, ApiError> resolve_media_call(const StackInner& inner, TovrekHandle call) {
  auto id = lookup_call(inner, call);
  if (!id) return make_unexpected(std::move(id.error()));
  if (!inner.stack.runs_media(*id)) {
    return make_unexpected(ApiError(TovrekStatus::WrongState,
                                    "this call's media is not this stack's: it was not placed or answered with a "
                                    "media address of its own"));
  }
  return *id;
}

}  // namespace tovrek::ffi
