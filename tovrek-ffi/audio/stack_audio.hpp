#pragma once
// A device-mode stack's audio engine behind its own mutex: shared by the
// stack, the audio exports (blocking lock) and the stack poll (try-lock, with
// the stack mutex held first). Never held across a host callback of the poll.
// The host's transmit target sits beside it, for the stack's end to close.
#include <memory>
#include <mutex>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-ffi/audio/audio_transmit.hpp"
#include "tovrek-ffi/handle/stack_config.hpp"
#include "tovrek-ffi/runtime/clock_cell.hpp"

namespace tovrek::ffi {

struct StackAudio {
  StackAudio(std::unique_ptr<audio::AudioBackend> backend, audio::AudioEngineConfig config,
             std::shared_ptr<AudioTransmitTarget> target, audio::StackClock clock)
      : transmit(target),
        engine(std::move(backend), config, std::make_unique<AudioTransmitWrapper>(std::move(target)),
               std::move(clock)) {}

  // Ended by tovrek_stack_destroy (no lock held): a pump still running then calls nothing.
  const std::shared_ptr<AudioTransmitTarget> transmit;
  std::mutex mutex;
  audio::AudioEngine engine;  // only with `mutex` held
};

// The engine of a device-mode stack over the platform's backend, which it
// takes from `settings`, with the host's transmit callback and the stack
// clock over `cell`.
std::shared_ptr<StackAudio> build_stack_audio(AudioDeviceSettings& settings, bool system_echo_cancellation,
                                              std::shared_ptr<const ClockCell> cell);

}  // namespace tovrek::ffi
