/*
 * Assembles a device-mode stack's audio engine from the host's settings, its transmit callback and
 * the shared clock cell.
 */
#include "tovrek-ffi/audio/stack_audio.hpp"

namespace tovrek::ffi {

std::shared_ptr<StackAudio> build_stack_audio(AudioDeviceSettings& settings, bool system_echo_cancellation,
                                              std::shared_ptr<const ClockCell> cell) {
  auto config = audio::AudioEngineConfig::from_settings(settings.probe_ms, settings.device_rate_hz,
                                                        settings.manual_activation, system_echo_cancellation);
  // The backend is moved out of settings, so the same settings cannot supply it to a second build.
  return std::make_shared<StackAudio>(
      std::move(settings.backend), config,
      std::make_shared<AudioTransmitTarget>(settings.transmit_callback, settings.transmit_user_data),
      stack_clock(std::move(cell)));
}

}  // namespace tovrek::ffi
