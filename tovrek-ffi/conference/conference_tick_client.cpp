/*
 * Drives a local conference from the audio engine's blocks: captured sound runs one period, and
 * playback is pulled from the mix. Both capture paths list the conference handle on the thread,
 * lock the conference and tick it; one leaves the packets queued, the other drains them and
 * delivers after unlocking.
 */
#include "tovrek-ffi/conference/conference_tick_client.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tovrek::ffi {
namespace {

// A refused period (a block of the wrong length) does nothing and is dropped.
void run_period(ApiConference& c, std::span<const int16_t> frame, Instant now) {
  (void)c.conference.tick(c.local ? frame : std::span<const int16_t>(), now);
}

}  // namespace

Result<std::optional<audio::OutgoingAudioPacket>, audio::ClientGone> ConferenceTickClient::capture_packet(
    std::span<const int16_t> frame, Instant now) {
  const FrameList::Entry listed(handle_);
  std::lock_guard lock(conference_->mutex);
  run_period(*conference_, frame, now);
  return std::optional<audio::OutgoingAudioPacket>();
}

bool ConferenceTickClient::fill_playback(std::span<int16_t> buffer) {
  std::lock_guard lock(conference_->mutex);
  conference_->conference.pull_local(buffer);
  return false;
}

bool ConferenceTickClient::capture(uint64_t, std::span<const int16_t> frame, Instant now, audio::PacketSink& sink) {
  // Declared before the lock so that it outlasts it: while this thread holds the mutex, the handle
  // is listed and a nested export is refused.
  const FrameList::Entry listed(handle_);
  std::vector<std::pair<TovrekHandle, audio::OutgoingAudioPacket>> period;
  {
    std::lock_guard lock(conference_->mutex);
    run_period(*conference_, frame, now);
    while (auto next = conference_->conference.pop_transmit()) {
      // Call ids become handles here because the lookup needs the mutex, which is released before
      // delivery.
      period.emplace_back(conference_->call_handle(next->call),
                          audio::OutgoingAudioPacket{std::move(next->bytes), next->destination, next->transport});
    }
  }
  for (auto& [member, packet] : period) {
    sink.deliver(member, packet);
    packet.payload = Bytes();  // each payload goes once it has been handed over
  }
  return false;
}

}  // namespace tovrek::ffi
