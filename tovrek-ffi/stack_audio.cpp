#include "tovrek-ffi/stack_audio.hpp"

#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::ffi {

std::shared_ptr<StackAudio> build_stack_audio(const AudioDeviceSettings& settings, bool system_echo_cancellation,
                                              std::shared_ptr<const ClockCell> cell) {
  auto config = audio::AudioEngineConfig::from_settings(settings.probe_ms, settings.device_rate_hz,
                                                        settings.manual_activation, system_echo_cancellation);
  return std::make_shared<StackAudio>(
      audio::CoreAudioBackend::create(), config,
      std::make_shared<AudioTransmitTarget>(settings.transmit_callback, settings.transmit_user_data),
      stack_clock(std::move(cell)));
}

}  // namespace tovrek::ffi
