#pragma once
// The audio engine's share of a device-mode stack's poll, under the stack
// mutex: the engine's mutex is only tried; when it is taken, the calls whose
// media started or ended are attached or detached, the engine runs its
// housekeeping and its device events become kind 43.
#include <vector>

#include "tovrek-audio/audio_event.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

// How long a poll that found the engine busy, or waiting for a device to
// open, lets pass before the next.
inline constexpr Duration kAudioTick = Duration::from_millis(20);

// True when the engine wants the next poll within kAudioTick.
bool run_audio_housekeeping(TovrekHandle handle, ApiStack& stack, std::vector<OutboxEntry>& entries);

// The engine's event as the host's TovrekAudioEvent.
TovrekAudioEvent audio_event_payload(const audio::AudioEvent& event);

}  // namespace tovrek::ffi
