// The audio exports that set and read gains, mutes and levels, engine-wide
// and per call, and ring.
#include <vector>

#include "tovrek-ffi/audio/audio_frame.hpp"

namespace tovrek::ffi {
namespace {

// Shared refusal of the per-call getters and setters. They build it when the engine's own answer
// shows it has no state for the call, so a call whose media has not started gets WrongState and
// not InvalidArgument.
ApiError not_carried(TovrekHandle call) {
  return api_error(TovrekStatus::WrongState,
                   "the engine is not carrying call {}: a call's own gain, mute and meter exist from the moment its "
                   "media starts until it ends",
                   call);
}

// An engine-wide or per-call read: the output, then the direction, then the engine.
template <class Read>
Result<void, ApiError> audio_read(TovrekHandle stack, uint32_t direction, uint32_t* out, std::string_view out_name,
                                  Read read) {
  // The pointer is checked before anything else because *out is dereferenced at the end. That
  // store is reached only after the direction and the engine read have both succeeded.
  if (auto checked = audio_output_argument(out, out_name); !checked) return checked;
  // An unknown direction is refused before the engine is entered. The checked value matters
  // because the readers use it as an index into gains().
  auto d = audio_direction_argument(direction);
  if (!d) return make_unexpected(std::move(d.error()));
  // The reader's result comes back by value through enter_audio, so the write into the host's
  // memory happens after enter_audio has returned.
  auto value = enter_audio(stack, [&](audio::AudioEngine& engine) { return read(engine, *d); });
  if (!value) return make_unexpected(std::move(value.error()));
  *out = *value;
  return {};
}

// An engine-wide or per-call setting: the direction, then the engine.
template <class Write>
Result<void, ApiError> audio_write(TovrekHandle stack, uint32_t direction, Write write) {
  // The direction is refused here, so a write callable never receives an unchecked one.
  auto d = audio_direction_argument(direction);
  if (!d) return make_unexpected(std::move(d.error()));
  // An error made inside write comes back through enter_audio as the result, which is how the
  // per-call setters report a call the engine does not carry.
  return enter_audio(stack, [&](audio::AudioEngine& engine) { return write(engine, *d); });
}

using Read32 = Result<uint32_t, ApiError>;
using Done = Result<void, ApiError>;

Result<void, ApiError> ring(TovrekHandle stack, const int16_t* tone, size_t tone_len, uint32_t sample_rate_hz,
                            uint32_t repeat) {
  // Either condition alone refuses the tone, before the pointer is used to form a range. The
  // length counts 16-bit samples and not bytes: a tone_len of 160 covers 320 bytes.
  if (tone == nullptr || tone_len == 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "the tone is empty"));
  if (sample_rate_hz == 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "sample_rate_hz is zero"));
  // The samples are copied before the engine is entered and then moved into it, so the host may
  // free or reuse its buffer once the call returns.
  std::vector<int16_t> copy(tone, tone + tone_len);
  return enter_audio(stack, [&](audio::AudioEngine& engine) -> Done {
    // Taken before ring, so that devices_opened gets the pump's state from before this call. Read
    // after ring, it could already reflect what ring did.
    bool running = engine.pump_running();
    auto rung = engine.ring(std::move(copy), sample_rate_hz, repeat != 0);
    // A failed ring must clear the state before devices_opened turns the outcome into the export's
    // result.
    if (!rung) engine.set_ringing(false);  // nothing rings
    return devices_opened(engine, running, rung);
  });
}

// Engine-wide gain, mute and meter, by direction.
Result<void, ApiError> read_gain(TovrekHandle stack, uint32_t direction, uint32_t* out_gain) {
  // Gains cross the boundary through audio_gain_output on the way out and audio_gain_argument on
  // the way in. The two conversions have to stay each other's counterpart, or a host would not
  // read back the gain it set.
  return audio_read(stack, direction, out_gain, "out_gain",
                    [](audio::AudioEngine& e, uint8_t d) -> Read32 { return audio_gain_output(e.gains()[d].gain); });
}

Result<void, ApiError> set_gain(TovrekHandle stack, uint32_t direction, uint32_t gain) {
  return audio_write(stack, direction, [&](audio::AudioEngine& e, uint8_t d) -> Done {
    // The host's integer is converted here, inside the engine call, so the engine never sees the
    // raw argument.
    e.set_gain(d, audio_gain_argument(gain));
    return {};
  });
}

Result<void, ApiError> read_muted(TovrekHandle stack, uint32_t direction, uint32_t* out_muted) {
  // The flag is normalised to exactly 1 or 0 for the host.
  return audio_read(stack, direction, out_muted, "out_muted",
                    [](audio::AudioEngine& e, uint8_t d) -> Read32 { return e.gains()[d].muted ? 1u : 0u; });
}

Result<void, ApiError> set_muted(TovrekHandle stack, uint32_t direction, uint32_t muted) {
  return audio_write(stack, direction, [&](audio::AudioEngine& e, uint8_t d) -> Done {
    // Any non-zero value mutes: 1 and 7 both pass true, and only 0 unmutes.
    e.set_muted(d, muted != 0);
    return {};
  });
}

Result<void, ApiError> read_level(TovrekHandle stack, uint32_t direction, uint32_t* out_peak) {
  // The level goes out as the engine gives it, with no conversion like the one gains need.
  return audio_read(stack, direction, out_peak, "out_peak",
                    [](audio::AudioEngine& e, uint8_t d) -> Read32 { return e.level(d); });
}

// A call's own gain, mute and meter, while the engine carries the call.
Result<void, ApiError> read_call_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t* out_gain) {
  return audio_read(stack, direction, out_gain, "out_gain", [&](audio::AudioEngine& e, uint8_t d) -> Read32 {
    // The test below is for presence, not for the number: a gain of zero is still a value and is
    // returned, while an empty result means the call is not carried.
    auto gain = e.call_gain(call, d);
    if (!gain) return make_unexpected(not_carried(call));
    return audio_gain_output(*gain);
  });
}

Result<void, ApiError> set_call_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t gain) {
  return audio_write(stack, direction, [&](audio::AudioEngine& e, uint8_t d) -> Done {
    // The engine answers false when it has no such call, and nothing has been set in that case.
    if (!e.call_set_gain(call, d, audio_gain_argument(gain))) return make_unexpected(not_carried(call));
    return {};
  });
}

Result<void, ApiError> read_call_muted(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t* out_muted) {
  return audio_read(stack, direction, out_muted, "out_muted", [&](audio::AudioEngine& e, uint8_t d) -> Read32 {
    // The engine answers with three values in one byte: 0 for unmuted, 1 for muted and 2 for a
    // call it does not carry. The 2 has to be caught before the widening below, or the host would
    // read it as a mute state.
    uint8_t muted = e.call_muted(call, d);
    if (muted == 2) return make_unexpected(not_carried(call));
    return uint32_t{muted};
  });
}

Result<void, ApiError> set_call_muted(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t muted) {
  return audio_write(stack, direction, [&](audio::AudioEngine& e, uint8_t d) -> Done {
    // As with the gain, false from the engine means the call is not carried, not that the mute was
    // already in that state.
    if (!e.call_set_muted(call, d, muted != 0)) return make_unexpected(not_carried(call));
    return {};
  });
}

Result<void, ApiError> read_call_level(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t* out_peak) {
  return audio_read(stack, direction, out_peak, "out_peak", [&](audio::AudioEngine& e, uint8_t d) -> Read32 {
    // An empty level is a call that is not carried. Silence on a carried call is a present value
    // of 0 and succeeds.
    auto level = e.call_level(call, d);
    if (!level) return make_unexpected(not_carried(call));
    return uint32_t{*level};
  });
}

Result<void, ApiError> stop_ringing(TovrekHandle stack) {
  // Stopping has no refusal of its own, so the only errors a host can see here come from entering
  // the audio engine.
  return enter_audio(stack, [](audio::AudioEngine& e) -> Done {
    e.stop_ringing();
    return {};
  });
}

}  // namespace
}  // namespace tovrek::ffi

// The C entry points hold no logic: each runs its namesake above inside run_export, which turns
// the Result into the TovrekStatus the host receives. New checks belong in the functions above.
extern "C" TOVREK_API TovrekStatus tovrek_audio_gain(TovrekHandle stack, uint32_t direction, uint32_t* out_gain) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_gain(stack, direction, out_gain); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_set_gain(TovrekHandle stack, uint32_t direction, uint32_t gain) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_gain(stack, direction, gain); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_muted(TovrekHandle stack, uint32_t direction, uint32_t* out_muted) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_muted(stack, direction, out_muted); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_set_muted(TovrekHandle stack, uint32_t direction, uint32_t muted) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_muted(stack, direction, muted); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_level(TovrekHandle stack, uint32_t direction, uint32_t* out_peak) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_level(stack, direction, out_peak); });
}

// The stack and the call have the same handle type, so swapping them compiles without complaint.
// The order is stack, then call, in each per-call export.
extern "C" TOVREK_API TovrekStatus tovrek_audio_call_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                          uint32_t* out_gain) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_call_gain(stack, call, direction, out_gain); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_call_set_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                              uint32_t gain) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_call_gain(stack, call, direction, gain); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_call_muted(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                           uint32_t* out_muted) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_call_muted(stack, call, direction, out_muted); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_call_set_muted(TovrekHandle stack, TovrekHandle call,
                                                               uint32_t direction, uint32_t muted) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_call_muted(stack, call, direction, muted); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_call_level(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                           uint32_t* out_peak) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::read_call_level(stack, call, direction, out_peak); });
}

// The tone has to stay readable only until this returns, since ring works on its own copy.
extern "C" TOVREK_API TovrekStatus tovrek_audio_ring(TovrekHandle stack, const int16_t* tone, size_t tone_len,
                                                     uint32_t sample_rate_hz, uint32_t repeat) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::ring(stack, tone, tone_len, sample_rate_hz, repeat); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_stop_ringing(TovrekHandle stack) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stop_ringing(stack); });
}
