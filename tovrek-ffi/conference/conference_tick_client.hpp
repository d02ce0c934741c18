#pragma once
// The device client a local conference on a stack in device mode is attached
// to the audio engine with: the engine's pump runs one period of the
// conference for each captured block and fills the devices' playback from
// this end's mix. The members' packets of a period are handed to the
// engine's transmit sink once the conference mutex is released, while the
// conference handle stays on the pump thread's frames: a host callback that
// calls an audio export and a stack export on another thread that waits on
// the engine then on this conference cannot wait on each other, and the
// conference's own exports still refuse that callback.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tovrek-audio/device_client.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"

namespace tovrek::ffi {

class ConferenceTickClient final : public audio::DeviceClient {
 public:
  ConferenceTickClient(std::shared_ptr<ApiConference> conference, TovrekHandle handle)
      : conference_(std::move(conference)), handle_(handle) {}

  std::optional<uint32_t> rate() override { return conference_->rate; }
  std::optional<uint64_t> frame_samples() override { return conference_->frame_samples; }
  // One period; its packets stay queued for tovrek_local_conference_poll_transmit.
  Result<std::optional<audio::OutgoingAudioPacket>, audio::ClientGone> capture_packet(std::span<const int16_t> frame,
                                                                                      Instant now) override;
  bool fill_playback(std::span<int16_t> buffer) override;
  // One period, then each member's packet to `sink` under the member's call handle.
  bool capture(uint64_t id, std::span<const int16_t> frame, Instant now, audio::PacketSink& sink) override;
  // A conference keeps no far-end history to delay.
  void set_render_delay(Duration) override {}

 private:
  std::shared_ptr<ApiConference> conference_;
  TovrekHandle handle_;
};

}  // namespace tovrek::ffi
