#pragma once
// The device client the stack attaches for a call whose media it runs: a weak reference to
// the call's shared media session. Every operation upgrades it, enters the thread's
// re-entry guard, locks the session and answers gone when the session is dropped, closed or
// already entered on this thread.
#include <memory>

#include "tovrek-audio/device_client.hpp"
#include "tovrek-audio/linked_session.hpp"

namespace tovrek::audio {

// Delays above this are ignored by set_render_delay.
inline constexpr Duration kMaxRenderDelay = Duration::from_millis(500);
// Room of the per-thread packet `capture` reuses when it is first made.
inline constexpr size_t kThreadPacketRoom = 1500;

class AudioStackLink final : public DeviceClient {
 public:
  AudioStackLink() = default;  // empty: behaves as gone
  explicit AudioStackLink(std::weak_ptr<LinkedMediaSession> session) : session_(std::move(session)) {}

  std::optional<uint32_t> rate() override;
  std::optional<uint64_t> frame_samples() override;
  Result<std::optional<OutgoingAudioPacket>, ClientGone> capture_packet(std::span<const int16_t> frame,
                                                                        Instant now) override;
  bool fill_playback(std::span<int16_t> buffer) override;
  bool capture(uint64_t id, std::span<const int16_t> frame, Instant now, PacketSink& sink) override;
  void set_render_delay(Duration delay) override;

 private:
  std::weak_ptr<LinkedMediaSession> session_;
};

// Samples of `delay` at `rate`: rate x microseconds / 1000000, the product saturating.
uint64_t render_delay_samples(uint32_t rate, Duration delay);

}  // namespace tovrek::audio
