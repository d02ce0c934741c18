// The audio exports that open and close the devices, list them, choose the
// device of each role and switch the platform's echo cancellation.
#include <string>

#include "tovrek-ffi/audio/audio_frame.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kAudioInfoShape{"tovrek_audio_info", 48, 48};
constexpr VersionedStruct kAudioDeviceShape{"tovrek_audio_device", 32, 32};

// Whether the pump runs is read in a statement of its own. Written as an argument beside
// engine.activate(), it could be evaluated after the activation, and devices_opened could no
// longer tell a pump this call started from one that ran before.
Result<void, ApiError> activate(TovrekHandle stack) {
  return enter_audio(stack, [](audio::AudioEngine& engine) -> Result<void, ApiError> {
    bool running = engine.pump_running();
    return devices_opened(engine, running, engine.activate());
  });
}

// Closing gives no error of its own; a refusal here can only come from entering the engine, for a
// stack that is not found or one in application mode.
Result<void, ApiError> deactivate(TovrekHandle stack) {
  return enter_audio(stack, [](audio::AudioEngine& engine) -> Result<void, ApiError> {
    engine.deactivate();
    return {};
  });
}

// The struct is filled in a local while the engine's mutex is held, so its fields describe one
// moment, and is written to the host only after the mutex is released.
Result<void, ApiError> info(TovrekHandle stack, TovrekAudioInfo* out_info) {
  if (auto size = kAudioInfoShape.checked_size(out_info); !size) return make_unexpected(std::move(size.error()));
  auto filled = enter_audio(stack, [](audio::AudioEngine& engine) -> Result<TovrekAudioInfo, ApiError> {
    audio::AudioTiming t = engine.timing();
    TovrekAudioInfo out{};
    out.size = sizeof(TovrekAudioInfo);
    out.active = t.pump_running ? 1 : 0;
    out.system_echo_cancellation = t.microphone_echo_cancelling ? 1 : 0;
    out.render_delay_ms = t.render_delay.as_millis();
    // A closed device reports a rate of 0 whatever rate the timing still carries: 48000 with the
    // microphone open is given as 48000, with it closed as 0.
    out.microphone_rate_hz = t.microphone_open ? t.microphone_rate : 0;
    out.speaker_rate_hz = t.speaker_open ? t.speaker_rate : 0;
    // These are the devices in use, which may differ from the ones chosen; tovrek_audio_selection
    // reports both for a role.
    out.microphone = engine.running_device(audio::AudioRole::Microphone);
    out.speaker = engine.running_device(audio::AudioRole::Speaker);
    out.ringer = engine.running_device(audio::AudioRole::Ringer);
    return out;
  });
  if (!filled) return make_unexpected(std::move(filled.error()));
  return write_back_versioned(kAudioInfoShape, out_info, *filled);
}

// The count holds only for the moment it is taken. The mutex is let go between this call and
// device_at, and each asks the engine for its list again, so an index below the count can still be
// refused later.
Result<void, ApiError> device_count(TovrekHandle stack, size_t* out_count) {
  if (auto checked = audio_output_argument(out_count, "out_count"); !checked) return checked;
  auto rows = enter_audio(stack, [](audio::AudioEngine& engine) -> Result<size_t, ApiError> {
    auto listed = engine.devices();
    if (!listed) return make_unexpected(audio_device_error(listed.error()));
    return listed->size();
  });
  if (!rows) return make_unexpected(std::move(rows.error()));
  *out_count = *rows;
  return {};
}

// The row is found under the engine's mutex, and both the name and the struct are written after it
// is released. The name goes first: if copying it is refused, the call returns before out_device
// is filled in.
Result<void, ApiError> device_at(TovrekHandle stack, size_t index, TovrekAudioDevice* out_device, char* buffer,
                                 size_t capacity, size_t* out_len) {
  if (auto size = kAudioDeviceShape.checked_size(out_device); !size) return make_unexpected(std::move(size.error()));
  auto row = enter_audio(stack, [&](audio::AudioEngine& engine) -> Result<audio::AudioDeviceEntry, ApiError> {
    auto listed = engine.devices();
    if (!listed) return make_unexpected(audio_device_error(listed.error()));
    // Indexes start at 0, so a list of 3 takes 0 to 2 and refuses 3. The check has to come before
    // the row is taken, and an empty list refuses every index.
    if (index >= listed->size()) {
      return make_unexpected(
          api_error(TovrekStatus::InvalidArgument, "index is {} and the list holds {}", index, listed->size()));
    }
    // The row leaves the body by value, so the code below reads it without holding the mutex.
    return std::move((*listed)[index]);
  });
  if (!row) return make_unexpected(std::move(row.error()));
  if (auto copied = copy_text_out(row->name, buffer, capacity, out_len); !copied) return copied;
  TovrekAudioDevice out{};
  out.size = sizeof(TovrekAudioDevice);
  out.id = row->id;
  out.input_channels = row->input_channels;
  out.output_channels = row->output_channels;
  out.default_input = row->default_input ? 1 : 0;
  out.default_output = row->default_output ? 1 : 0;
  out.present = row->present ? 1 : 0;
  return write_back_versioned(kAudioDeviceShape, out_device, out);
}

// Unlike in device_count, the output is optional: with a null out_count the refresh still takes
// place and its failure is still reported.
Result<void, ApiError> refresh(TovrekHandle stack, size_t* out_count) {
  auto rows = enter_audio(stack, [](audio::AudioEngine& engine) -> Result<size_t, ApiError> {
    auto listed = engine.refresh();
    if (!listed) return make_unexpected(audio_device_error(listed.error()));
    return listed->size();
  });
  if (!rows) return make_unexpected(std::move(rows.error()));
  if (out_count != nullptr) *out_count = *rows;
  return {};
}

// Words the refusal for an outcome that select did not accept. There is no default label, so a
// compiler that warns about unhandled enumerators points here when an outcome is added.
ApiError select_refusal(audio::SelectOutcome outcome, audio::AudioRole role, uint32_t device) {
  switch (outcome) {
    case audio::SelectOutcome::NoSuchDevice:
      return api_error(TovrekStatus::NoSuchDevice, "no device has the id {}: tovrek_audio_device_at lists them", device);
    case audio::SelectOutcome::NoChannels:
      return api_error(TovrekStatus::DeviceUnusable, "device {} has no channels in the {}'s direction", device,
                       to_string(role));
    case audio::SelectOutcome::NotPresent:
      return api_error(TovrekStatus::DeviceUnusable, "device {} is not plugged in", device);
    // Leaves the switch for the last return. Accepted is listed only to complete the cases, as
    // select returns before calling this when the choice was accepted.
    case audio::SelectOutcome::NoExplicitDevice:
    case audio::SelectOutcome::Accepted:
      break;
  }
  return api_error(TovrekStatus::NotSupported, "this platform cannot put the {} on a device of its own", to_string(role));
}

// The role number is turned into an AudioRole first, so a bad number is reported even if the stack
// handle is bad too. The device id is left for the engine to judge.
Result<void, ApiError> select(TovrekHandle stack, uint32_t role_number, uint32_t device) {
  auto role = audio_role_argument(role_number);
  if (!role) return make_unexpected(std::move(role.error()));
  return enter_audio(stack, [&](audio::AudioEngine& engine) -> Result<void, ApiError> {
    audio::SelectOutcome outcome = engine.select(*role, device);
    if (outcome != audio::SelectOutcome::Accepted) return make_unexpected(select_refusal(outcome, *role, device));
    return {};
  });
}

// Chosen and running device are read in one visit to the engine, so the pair belongs to the same
// moment. Either output may be null, and the role and stack are checked even when both are.
Result<void, ApiError> selection(TovrekHandle stack, uint32_t role_number, uint32_t* out_selected,
                                 uint32_t* out_running) {
  auto role = audio_role_argument(role_number);
  if (!role) return make_unexpected(std::move(role.error()));
  struct Read {
    uint32_t selected;
    uint32_t running;
  };
  auto read = enter_audio(stack, [&](audio::AudioEngine& engine) -> Result<Read, ApiError> {
    // The role doubles as an index here, which works because audio_role_argument yields values 0
    // to 2: role number 2 reads entry 1. Changing that numbering means changing this lookup.
    return Read{engine.selected()[static_cast<size_t>(*role)], engine.running_device(*role)};
  });
  if (!read) return make_unexpected(std::move(read.error()));
  if (out_selected != nullptr) *out_selected = read->selected;
  if (out_running != nullptr) *out_running = read->running;
  return {};
}

// The toggle has three values so that a host can pass 0 without deciding anything. Numbers from 3
// up are refused before the stack is looked at.
Result<void, ApiError> set_system_echo_cancellation(TovrekHandle stack, uint32_t on) {
  if (on >= 3) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "on is {}, and a toggle is 0 to leave it, 1 for on or 2 for off", on));
  }
  return enter_audio(stack, [&](audio::AudioEngine& engine) -> Result<void, ApiError> {
    // 1 passes true and 2 passes false. 0 skips the call, yet the engine has been entered by then,
    // so an unknown stack or one in application mode is refused for 0 as well.
    if (on != 0) engine.set_system_echo_cancellation(on == 1);
    return {};
  });
}

}  // namespace
}  // namespace tovrek::ffi

// As with the other exports here, the work is done in the function of the namespace above, and
// run_export turns its Result into the status.
extern "C" TOVREK_API TovrekStatus tovrek_audio_activate(TovrekHandle stack) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::activate(stack); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_deactivate(TovrekHandle stack) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::deactivate(stack); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_info(TovrekHandle stack, TovrekAudioInfo* out_info) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::info(stack, out_info); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_device_count(TovrekHandle stack, size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::device_count(stack, out_count); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_device_at(TovrekHandle stack, size_t index, TovrekAudioDevice* out_device,
                                                          char* buffer, size_t capacity, size_t* out_len) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::device_at(stack, index, out_device, buffer, capacity, out_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_refresh(TovrekHandle stack, size_t* out_count) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::refresh(stack, out_count); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_select(TovrekHandle stack, uint32_t role, uint32_t device) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::select(stack, role, device); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_selection(TovrekHandle stack, uint32_t role, uint32_t* out_selected,
                                                          uint32_t* out_running) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::selection(stack, role, out_selected, out_running); });
}

extern "C" TOVREK_API TovrekStatus tovrek_audio_set_system_echo_cancellation(TovrekHandle stack, uint32_t on) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::set_system_echo_cancellation(stack, on); });
}
