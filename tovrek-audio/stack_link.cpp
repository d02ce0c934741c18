#include "tovrek-audio/stack_link.hpp"

#include <mutex>

#include "tovrek-base/reentry_guard.hpp"

namespace tovrek::audio {

uint32_t media_codec_rate(MediaCodec codec) {
  switch (codec) {
    case MediaCodec::Pcmu:
    case MediaCodec::Pcma:
    case MediaCodec::G729:
    case MediaCodec::L16Mono8000:
      return 8000;
    case MediaCodec::G722:
    case MediaCodec::L16Mono16000:
      return 16000;
    case MediaCodec::Opus:
      return 48000;
  }
  return 8000;
}

uint64_t render_delay_samples(uint32_t rate, Duration delay) {
  unsigned __int128 product = static_cast<unsigned __int128>(rate) * delay.as_micros();
  unsigned __int128 samples = product / 1'000'000;
  // The product saturates at the largest u64 before the division.
  if (product > UINT64_MAX) return UINT64_MAX / 1'000'000;
  return static_cast<uint64_t>(samples);
}

namespace {

// One operation's frame: upgrade, enter, lock, check closed; undone in reverse on leaving.
class SessionFrame {
 public:
  explicit SessionFrame(const std::weak_ptr<LinkedMediaSession>& weak) : session_(weak.lock()) {
    if (!session_) return;
    if (!ReentryGuard::enter(session_.get())) {
      session_.reset();
      return;
    }
    entered_ = true;
    session_->lock();
    locked_ = true;
    if (session_->closed()) release();
  }
  SessionFrame(const SessionFrame&) = delete;
  SessionFrame& operator=(const SessionFrame&) = delete;
  ~SessionFrame() { release(); }

  bool usable() const { return locked_; }
  LinkedMediaSession& operator*() const { return *session_; }
  LinkedMediaSession* operator->() const { return session_.get(); }

  // Unlock, leave the guard, let go of the strong reference, in that order.
  void release() {
    if (locked_) session_->unlock();
    locked_ = false;
    if (entered_) ReentryGuard::leave(session_.get());
    entered_ = false;
    session_.reset();
  }

 private:
  std::shared_ptr<LinkedMediaSession> session_;
  bool entered_ = false;
  bool locked_ = false;
};

OutgoingAudioPacket& thread_packet() {
  thread_local OutgoingAudioPacket packet = [] {
    OutgoingAudioPacket p;
    p.payload.reserve(kThreadPacketRoom);
    return p;
  }();
  return packet;
}

void copy_into(OutgoingAudioPacket& out, const SessionPacket& in) {
  out.payload.assign(in.payload.begin(), in.payload.end());  // grows the room only when short
  out.destination = in.destination;
  out.transport = in.transport;
}

}  // namespace

std::optional<uint32_t> AudioStackLink::rate() {
  SessionFrame f(session_);
  if (!f.usable()) return std::nullopt;
  return media_codec_rate(f->codec());
}

std::optional<uint64_t> AudioStackLink::frame_samples() {
  SessionFrame f(session_);
  if (!f.usable()) return std::nullopt;
  return f->codec_frame_samples();
}

bool AudioStackLink::fill_playback(std::span<int16_t> buffer) {
  SessionFrame f(session_);
  if (!f.usable()) return true;
  f->playout_pipeline(buffer);
  return false;
}

bool AudioStackLink::capture(uint64_t id, std::span<const int16_t> frame, Instant now, PacketSink& sink) {
  bool have_packet = false;
  {
    SessionFrame f(session_);
    if (!f.usable()) return true;
    auto answer = f->capture_entry(frame, now);
    if (answer && answer->has_value()) {
      copy_into(thread_packet(), **answer);
      have_packet = true;
    }
  }
  // No lock of the session is held and the guard is left: the host may call back into the call.
  if (have_packet) sink.deliver(id, thread_packet());
  return false;
}

Result<std::optional<OutgoingAudioPacket>, ClientGone> AudioStackLink::capture_packet(std::span<const int16_t> frame,
                                                                                      Instant now) {
  SessionFrame f(session_);
  if (!f.usable()) return make_unexpected(ClientGone{});
  auto answer = f->capture_entry(frame, now);
  if (!answer || !answer->has_value()) return std::optional<OutgoingAudioPacket>{};
  OutgoingAudioPacket p;
  copy_into(p, **answer);
  return std::optional<OutgoingAudioPacket>{std::move(p)};
}

void AudioStackLink::set_render_delay(Duration delay) {
  if (delay > kMaxRenderDelay) return;
  SessionFrame f(session_);
  if (!f.usable()) return;
  f->set_render_delay(delay);
  if (f->has_far_end_history()) f->set_far_end_history_delay(render_delay_samples(media_codec_rate(f->codec()), delay));
}

}  // namespace tovrek::audio
