/*
 * Answers a local conference's requests to the sound devices without touching one: attaching
 * succeeds only while the stack has no audio engine, and the other three hooks do nothing.
 */
#include "tovrek-ffi/local_conference_devices.hpp"

namespace tovrek::ffi {

Result<void, ApiError> attach_conference_to_devices(ApiStack& s, const std::shared_ptr<ApiConference>&) {
  if (s.audio_engine() == nullptr) return {};
  return make_unexpected(
      ApiError(TovrekStatus::DeviceUnusable, "the audio engine could not open its devices for the conference"));
}

void detach_conference_from_devices(ApiStack&, ApiConference&) {}

void hand_call_to_conference(ApiStack&, ApiConference&, TovrekHandle) {}

void hand_call_to_devices(ApiStack&, TovrekHandle, uint32_t) {}

}  // namespace tovrek::ffi
