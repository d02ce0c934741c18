#pragma once
// The frame of the audio exports. They reach a device-mode stack's engine
// through the stack registry and take only the engine's mutex, blocking: no
// stack mutex, no frame check, nothing recorded or logged on the stack.
//
//   return run_export([&]() -> Result<void, ApiError> {
//     ... checks that need no engine ...
//     auto copied = enter_audio(stack, [&](audio::AudioEngine& engine) -> Result<T, ApiError> { ... });
//     ... outputs written from `copied`, the engine let go ...
//   });
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"

namespace tovrek::ffi {

// Status 9 for a stack whose host pumps its own frames.
ApiError application_mode();
// 14 or 15 with the engine's sentence.
ApiError audio_device_error(const audio::AudioError& error);

// An open the engine refused is 14 or 15; a pump started for it stops again,
// so the refused export leaves the engine as it found it.
Result<void, ApiError> devices_opened(audio::AudioEngine& engine, bool pump_was_running,
                                      const Result<void, audio::AudioError>& opened);

// Numbers the exports take, checked before the stack is looked at.
Result<audio::AudioRole, ApiError> audio_role_argument(uint32_t role);
Result<uint8_t, ApiError> audio_direction_argument(uint32_t direction);
// Refused with "{name} is null".
Result<void, ApiError> audio_output_argument(const void* out, std::string_view name);
// min(gain, 1024) in the engine's 1/256 steps.
uint16_t audio_gain_argument(uint32_t gain);
// A stored gain as the ABI carries it.
uint32_t audio_gain_output(uint16_t gain);

// Runs `body(audio::AudioEngine&)` with the engine's mutex held; the mutex is
// released and the engine let go before the result is returned.
template <class Body>
auto enter_audio(TovrekHandle stack, Body&& body) -> std::invoke_result_t<Body, audio::AudioEngine&> {
  auto found = resolve_audio_engine(api_stacks(), stack);
  if (!found) return make_unexpected(std::move(found.error()));
  std::shared_ptr<StackAudio> audio = std::move(*found);
  if (!audio) return make_unexpected(application_mode());
  std::unique_lock lock(audio->mutex);
  auto result = std::forward<Body>(body)(audio->engine);
  lock.unlock();
  audio.reset();
  return result;
}

}  // namespace tovrek::ffi
