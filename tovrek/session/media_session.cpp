/*
 * Locks a session shared between threads and keeps its next deadline on a board.
 * MediaSession::Guard and the shared object's own lock and unlock follow one course: take the
 * mutex, note the state on entry, and on release poison the mutex if the work failed, publish the
 * deadline, then unlock. Poisoning sticks, since nothing here clears it, but does not stop later
 * holders. The audio engine's calls are forwarded to the pipelines and rely on the lock being
 * held.
 */
#include "tovrek/session/media_session.hpp"

#include <algorithm>
#include <exception>

#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/playout_pipeline.hpp"

namespace tovrek::session {

MediaSession::MediaSession(rtp::RtpStream stream, CodecState codec_state, NegotiatedStream applied,
                           SplitMix64 generator)
    : negotiated(std::move(applied)), rng(generator), rtp(std::move(stream)), codec(std::move(codec_state)) {}

MediaSession::Guard MediaSession::lock(SharedMediaSession& shared) { return Guard(shared); }

MediaSession::Guard::Guard(SharedMediaSession& shared)
    : shared_(&shared), exceptions_(std::uncaught_exceptions()), was_poisoned_(false) {
  shared_->mutex_.lock();
  was_poisoned_ = shared_->poisoned_;
}

MediaSession::Guard::Guard(SharedMediaSession& shared, OwnerTells)
    : shared_(&shared), exceptions_(kOwnerTells), was_poisoned_(false) {
  shared_->mutex_.lock();
  was_poisoned_ = shared_->poisoned_;
}

MediaSession::Guard::~Guard() {
  // Counts are compared, not tested against zero, because a guard may be taken in a destructor
  // during unwinding: 1 at the lock and 1 at release is no failure, 2 is.
  const bool failed = exceptions_ == kOwnerTells ? !returned_ : std::uncaught_exceptions() > exceptions_;
  if (failed) [[unlikely]]
    shared_->poisoned_ = true;
  // Must come before the unlock, as it reads the session.
  shared_->publish_deadline();
  shared_->mutex_.unlock();
}

void SharedMediaSession::lock() {
  mutex_.lock();
  unwinding_at_lock_ = std::uncaught_exceptions();
}

bool SharedMediaSession::try_lock() {
  if (!mutex_.try_lock()) return false;
  unwinding_at_lock_ = std::uncaught_exceptions();
  return true;
}

void SharedMediaSession::unlock() {
  if (std::uncaught_exceptions() > unwinding_at_lock_) poisoned_ = true;
  publish_deadline();
  mutex_.unlock();
}

SharedMediaSession::~SharedMediaSession() {
  // The board knows the session by its address, so the entry has to go before the object does.
  if (deadlines_) deadlines_->remove(this);
}

void SharedMediaSession::attach_deadlines(std::shared_ptr<SessionDeadlines> board, uint32_t call) {
  std::lock_guard lock(mutex_);
  if (deadlines_ && deadlines_ != board) deadlines_->remove(this);
  deadlines_ = std::move(board);
  call_ = call;
  published_.reset();
  if (deadlines_) deadlines_->set(this, call_, published_ = session_.next_deadline());
}

void SharedMediaSession::publish_deadline() noexcept {
  if (!deadlines_) return;
  try {
    std::optional<Instant> at = session_.next_deadline();
    // An unchanged deadline costs one comparison and leaves the board alone.
    if (at == published_) return;
    deadlines_->set(this, call_, at);
    published_ = at;
  } catch (...) {
    // Without room to note the move the old entry is dropped, so the poll
    // never waits past it; the next release writes it again.
    published_.reset();
    deadlines_->remove(this);
  }
}

void SharedMediaSession::set_far_end_history_delay(uint64_t samples) {
  if (session_.taps.processor) session_.taps.processor->delay_samples = samples;
}

// The audio engine's link hands its device blocks straight to the pipelines.
void SharedMediaSession::playout_pipeline(std::span<int16_t> buffer) {
  (void)session::playout_pipeline(session_, buffer, buffer.size());
}

Result<std::optional<audio::SessionPacket>, audio::CaptureEntryFailed> SharedMediaSession::capture_entry(
    std::span<const int16_t> frame, Instant now) {
  auto sent = session::capture_entry(session_, frame, now);
  if (!sent) return make_unexpected(audio::CaptureEntryFailed{});
  return *sent;
}

}  // namespace tovrek::session
