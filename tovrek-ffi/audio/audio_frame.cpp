/*
 * Turns numbers from the host into the engine's roles, directions and gains, and the engine's
 * errors into ABI errors. The argument helpers need no engine, so exports can call them before
 * entering one; devices_opened works on the engine itself and belongs inside enter_audio, with the
 * mutex held.
 */
#include "tovrek-ffi/audio/audio_frame.hpp"

#include <cmath>
#include <limits>

#include "tovrek-audio/gain_meter.hpp"

namespace tovrek::ffi {

ApiError application_mode() {
  return ApiError(TovrekStatus::WrongState,
                  "this stack runs its audio in application mode: it was created with audio left at "
                  "TOVREK_AUDIO_APPLICATION, and pumps its own frames");
}

ApiError audio_device_error(const audio::AudioError& error) {
  TovrekStatus status = error.kind == audio::AudioError::Kind::TimedOut ? TovrekStatus::DeviceTimedOut
                                                                        : TovrekStatus::DeviceUnusable;
  return ApiError(status, to_string(error));
}

Result<void, ApiError> devices_opened(audio::AudioEngine& engine, bool pump_was_running,
                                      const Result<void, audio::AudioError>& opened) {
  if (opened) return {};
  // Only a pump that this attempt started is stopped. One that was running beforehand goes on, so
  // a failed second activation does not cut off working audio.
  if (!pump_was_running && engine.pump_running()) engine.deactivate();
  return make_unexpected(audio_device_error(opened.error()));
}

Result<audio::AudioRole, ApiError> audio_role_argument(uint32_t role) {
  if (role < 1 || role > 3) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "role is {}, which names no role", role));
  // The ABI counts from 1, the enum from 0: role 3 becomes 2, and 0 is refused.
  return static_cast<audio::AudioRole>(role - 1);
}

Result<uint8_t, ApiError> audio_direction_argument(uint32_t direction) {
  if (direction < 1 || direction > 2) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "direction is {}, which names no direction", direction));
  }
  return static_cast<uint8_t>(direction - 1);
}

Result<void, ApiError> audio_output_argument(const void* out, std::string_view name) {
  if (out == nullptr) return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is null", name));
  return {};
}

uint16_t audio_gain_argument(uint32_t gain) {
  // Capped while still an integer, before the scaling: 512 becomes 2.0.
  uint32_t capped = gain < audio::kMaxGain ? gain : audio::kMaxGain;
  return audio::gain_to_q8(static_cast<float>(capped) / 256.0f);
}

// Dividing by 256 is exact for a uint16_t held in a float, so 300 becomes 1.171875 and then 300
// again.
uint32_t audio_gain_output(uint16_t gain) {
  float scaled = std::round(static_cast<float>(gain) / 256.0f * 256.0f);
  if (!(scaled > 0)) return 0;
  if (scaled >= static_cast<float>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(scaled);
}

}  // namespace tovrek::ffi
