// Output audio units of the simulated system: components, instances, properties, start and
// stop, and the I/O cycles that call a started unit's input and render callbacks, either
// when a test steps them or on one I/O thread per unit.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "tovrek-audio/platform/audio_toolbox.hpp"
#include "tovrek-audio/platform/system_state.hpp"

namespace tovrek::audio::platform {
namespace detail {

// Searches in the order faults were added, so the first match wins. A Call fault is matched by
// `call` alone; Set and Get faults need id, scope and element to agree. The caller holds `s.m`.
OSStatus take_unit_fault(System& s, UnitFaultKind kind, sim::UnitCall call, AudioUnitPropertyID id,
                         AudioUnitScope scope, AudioUnitElement element) {
  for (auto it = s.unit_faults.begin(); it != s.unit_faults.end(); ++it) {
    bool match = it->kind == kind && (kind == UnitFaultKind::Call
                                          ? it->call == call
                                          : it->id == id && it->scope == scope && it->element == element);
    if (!match) continue;
    OSStatus status = it->status;
    // With `times` 2, the first hit leaves 1 and the second reaches 0 and erases the entry. Zero
    // or a negative count is never decremented, so that fault stays until reset_units. The status
    // is copied first because erasing invalidates `it`.
    if (it->times > 0 && --it->times == 0) s.unit_faults.erase(it);
    return status;
  }
  return 0;
}

AudioObjectID effective_device(System& s, const SimUnit& u, AudioUnitElement element) {
  AudioObjectID set = u.device[element & 1];
  // A set id whose device is gone falls through to the default, but stays stored in the unit.
  if (set != 0 && find_device(s, set) != nullptr) return set;
  return element == 0 ? s.default_output : s.default_input;
}

// Raises the blocked count while it waits, which is what wait_unit_call_blocked looks for. `s.cv`
// serves every kind of wait here, so the hold flag is tested again after each wake-up.
void wait_while_held(System& s, std::unique_lock<std::mutex>& lk, sim::HeldUnitCall call) {
  bool start = call == sim::HeldUnitCall::Start;
  while (start ? s.unit_start_held : s.unit_stop_held) {
    ++(start ? s.unit_start_blocked : s.unit_stop_blocked);
    // Sent under the mutex, so a woken test can read the raised count only once the wait below has
    // released `s.m`.
    s.cv.notify_all();
    s.cv.wait(lk);
    --(start ? s.unit_start_blocked : s.unit_stop_blocked);
    s.cv.notify_all();
  }
}

// Restores settings and drops pending faults. The blocked counts are left alone because the
// waiting threads lower them themselves, and nothing is notified here.
void reset_units(System& s) {
  s.unit_start_held = false;
  s.unit_stop_held = false;
  s.removed_components.clear();
  s.unit_faults.clear();
  s.format_mismatch = false;
  s.stick_next = false;
  s.render_buffers = 1;
  s.io_mode = sim::IoMode::Stepped;
  s.io_slice_frames = 480;
  s.timebase = {1, 1};
  s.timebase_result = KERN_SUCCESS;
  s.policy_result = KERN_SUCCESS;
  s.last_policy.reset();
}

}  // namespace detail

using namespace detail;

namespace {

// Component handles are the addresses of these two statics, so they stay valid for the whole run
// and are not freed by callers.
SimComponent g_voice_processing{kAudioUnitSubType_VoiceProcessingIO};
SimComponent g_hal_output{kAudioUnitSubType_HALOutput};

// Interleaved stereo float at 44100 Hz: 2 channels of 4 bytes make 8 bytes per frame, and one
// frame per packet. Reported when no format was set for a scope and element.
AudioStreamBasicDescription default_format() {
  return {44100.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

// Uses the format set for the render callback's side, element 0. The fallback for an unset or
// non-positive rate also keeps io_loop from dividing by zero.
double unit_rate(const SimUnit& u) {
  auto it = u.formats.find({kAudioUnitScope_Input, 0});
  return it != u.formats.end() && it->second.mSampleRate > 0 ? it->second.mSampleRate : 48000.0;
}

// One I/O cycle; runs without the mutex, as the platform's I/O thread would.
void run_cycle(SimUnit* u, uint32_t frames) {
  // Works in three steps: copy what the cycle needs under the mutex, run the callbacks without it,
  // then lock again to record the output. A callback may call AudioUnitRender, which takes the
  // same non-recursive mutex and would deadlock if it were still held.
  System& s = system();
  AURenderCallbackStruct input{}, render{};
  AudioObjectID out_id = 0;
  UInt32 buffers = 1;
  {
    std::lock_guard lk(s.m);
    out_id = effective_device(s, *u, 0);
    AudioObjectID in_id = u->enable_input ? effective_device(s, *u, 1) : 0;
    Device* out = find_device(s, out_id);
    Device* in = in_id ? find_device(s, in_id) : nullptr;
    // With a missing or dead device the cycle ends before either callback, and nothing is recorded
    // as played.
    if (out == nullptr || !out->alive) return;
    if (u->enable_input && (in == nullptr || !in->alive)) return;
    if (u->enable_input) input = u->input;
    render = u->render;
    buffers = s.render_buffers;
  }
  AudioTimeStamp ts{};
  // Input runs before render, so samples fetched here can be used by the render callback of the
  // same cycle. The buffer list is null: the callback fetches its samples itself through
  // AudioUnitRender on bus 1.
  if (input.inputProc != nullptr) {
    AudioUnitRenderActionFlags flags = 0;
    input.inputProc(input.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
  }
  if (render.inputProc == nullptr) return;
  // Buffers start with a pattern so that a callback that leaves them alone is seen.
  std::vector<uint64_t> list_storage((8 + 16 * std::max<UInt32>(buffers, 1)) / 8 + 1, 0);
  // The storage is made of 64-bit words to align the pointers inside the list. One buffer needs 8
  // + 16 = 24 bytes, and the formula gives 4 words, or 32 bytes. A count of 0 still gets room for
  // one.
  auto* list = reinterpret_cast<AudioBufferList*>(list_storage.data());
  list->mNumberBuffers = buffers;
  std::vector<std::vector<int16_t>> data(buffers, std::vector<int16_t>(frames, 0x5555));
  // Each buffer is one channel of 16-bit samples, so 480 frames give 960 bytes.
  for (UInt32 i = 0; i < buffers; ++i) *audio_buffer_at(list, i) = {1, frames * 2, data[i].data()};
  AudioUnitRenderActionFlags flags = 0;
  render.inputProc(render.inputProcRefCon, &flags, &ts, 0, frames, list);
  std::lock_guard lk(s.m);
  // Looked up again by id, since the earlier pointer may be stale after the callbacks ran
  // unlocked.
  if (Device* out = find_device(s, out_id)) {
    // Only the first buffer is recorded, always with the full frame count. Samples the callback
    // left alone show up as 0x5555.
    if (buffers > 0) out->played.insert(out->played.end(), data[0].begin(), data[0].end());
    out->last_silent = (flags & kAudioUnitRenderAction_OutputIsSilence) != 0;
  }
}

// Body of a threaded unit's I/O thread. It serves one start only: `generation` is the value of
// that start, and a newer one ends the loop even if the unit is running again.
void io_loop(SimUnit* u, uint64_t generation) {
  name_thread("sim-audio-io");
  System& s = system();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t frames;
    double rate;
    {
      std::lock_guard lk(s.m);
      // Tested under the same lock that sets `in_cycle`. A stopping thread therefore either sees
      // the cycle and waits for it, or has cleared `running` before the cycle could begin.
      if (!u->running || u->generation != generation) return;
      u->in_cycle = true;
      frames = s.io_slice_frames;
      rate = unit_rate(*u);
    }
    run_cycle(u, frames);
    {
      std::lock_guard lk(s.m);
      u->in_cycle = false;
      s.cv.notify_all();
    }
    // Advances from the planned time rather than from now, so delays don't add up; a late cycle is
    // followed by shorter sleeps or none. 480 frames at 48000 Hz give 10 ms.
    next += std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / rate));
    std::this_thread::sleep_until(next);
  }
}

// Tells whether the caller is inside this unit's own callback, where waiting for the cycle or
// joining the thread would never end. Called with the mutex held, which guards `u->io`.
bool is_io_thread(const SimUnit* u) { return u->io.joinable() && u->io.get_id() == std::this_thread::get_id(); }

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent previous, const AudioComponentDescription* d) {
  // A subtype has at most one component, so a search continued from an earlier result finds
  // nothing more.
  if (previous != nullptr || d == nullptr) return nullptr;
  if (d->componentType != kAudioUnitType_Output || d->componentManufacturer != kAudioUnitManufacturer_Apple)
    return nullptr;
  System& s = system();
  std::lock_guard lk(s.m);
  if (s.removed_components.contains(d->componentSubType)) return nullptr;
  if (d->componentSubType == kAudioUnitSubType_VoiceProcessingIO) return &g_voice_processing;
  if (d->componentSubType == kAudioUnitSubType_HALOutput) return &g_hal_output;
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance) {
  if (component == nullptr || out_instance == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  // Taken before the allocation, so a failed call creates no unit and leaves `*out_instance`
  // untouched.
  if (OSStatus f = take_unit_fault(s, UnitFaultKind::Call, sim::UnitCall::InstanceNew)) return f;
  auto* u = new SimUnit;
  u->subtype = component->subtype;
  // Voice processing starts with input enabled; a HAL output unit needs the EnableIO property set
  // first.
  u->enable_input = component->subtype == kAudioUnitSubType_VoiceProcessingIO ? 1 : 0;
  s.units.insert(u);
  ++s.stats.instances_created;
  *out_instance = u;
  return 0;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance u) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::thread io;
  {
    std::unique_lock lk(s.m);
    // Erasing doubles as the validity check: a pointer not in the set is refused before it is
    // dereferenced.
    if (!s.units.erase(u)) return kAudio_ParamError;
    if (u->running) --s.stats.units_running;
    u->running = false;
    ++u->generation;
    ++s.stats.instances_disposed;
    // Covers stepped cycles too, since run_io_cycle also sets `in_cycle`.
    if (!is_io_thread(u)) s.cv.wait(lk, [&] { return !u->in_cycle; });
    // Moved out under the mutex but joined after it is released, because io_loop needs the mutex
    // to notice that it should end.
    io = std::move(u->io);
  }
  if (io.joinable()) {
    if (io.get_id() == std::this_thread::get_id()) {
      io.detach();
    } else {
      io.join();
    }
  }
  delete u;
  return 0;
}

OSStatus AudioUnitSetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  // Comes before argument checks, so an injected fault wins even over a call that would be
  // rejected anyway.
  if (OSStatus f = take_unit_fault(s, UnitFaultKind::Set, {}, id, scope, element)) return f;
  // Accepts exactly four bytes and leaves the field unchanged on error.
  auto u32 = [&](UInt32& field) {
    if (size != 4 || data == nullptr) return kAudio_ParamError;
    std::memcpy(&field, data, 4);
    return OSStatus{0};
  };
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
      if (scope == kAudioUnitScope_Input && element == 1) return u32(u->enable_input);
      if (scope == kAudioUnitScope_Output && element == 0) return u32(u->enable_output);
      return kAudioUnitErr_InvalidScope;
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (scope != kAudioUnitScope_Global || element > 1) return kAudioUnitErr_InvalidScope;
      // Read into a local first, so an id that names no device never reaches the unit.
      UInt32 dev = 0;
      if (OSStatus st = u32(dev)) return st;
      if (find_device(s, dev) == nullptr) return kAudioUnitErr_InvalidPropertyValue;
      u->device[element] = dev;
      return 0;
    }
    case kAUVoiceIOProperty_BypassVoiceProcessing:
      if (u->subtype != kAudioUnitSubType_VoiceProcessingIO) return kAudioUnitErr_InvalidProperty;
      return u32(u->bypass);
    case kAudioUnitProperty_MaximumFramesPerSlice:
      return u32(u->max_frames);
    case kAudioUnitProperty_StreamFormat: {
      if (size != sizeof(AudioStreamBasicDescription) || data == nullptr) return kAudio_ParamError;
      // Only the client's side of each element can be set: the input scope of element 0, which the
      // render callback fills, and the output scope of element 1, which AudioUnitRender delivers.
      if (!((scope == kAudioUnitScope_Input && element == 0) || (scope == kAudioUnitScope_Output && element == 1)))
        return kAudioUnitErr_InvalidScope;
      AudioStreamBasicDescription f;
      std::memcpy(&f, data, sizeof f);
      // Only the format id is checked; rate, channels and sample layout are stored as given.
      if (f.mFormatID != kAudioFormatLinearPCM) return kAudioUnitErr_FormatNotSupported;
      u->formats[{scope, element}] = f;
      return 0;
    }
    case kAudioUnitProperty_SetRenderCallback:
      if (size != sizeof(AURenderCallbackStruct) || data == nullptr) return kAudio_ParamError;
      // run_cycle copies the callback when a cycle begins, so a change applies from the next one.
      // A null `inputProc` turns the callback off.
      std::memcpy(&u->render, data, sizeof u->render);
      return 0;
    case kAudioOutputUnitProperty_SetInputCallback:
      if (size != sizeof(AURenderCallbackStruct) || data == nullptr) return kAudio_ParamError;
      std::memcpy(&u->input, data, sizeof u->input);
      return 0;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* data, UInt32* io_size) {
  if (u == nullptr || data == nullptr || io_size == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  if (OSStatus f = take_unit_fault(s, UnitFaultKind::Get, {}, id, scope, element)) return f;
  // `*io_size` is the capacity on entry and the bytes written on return. If it is too small, both
  // it and `data` stay as they were.
  auto put = [&](const void* src, UInt32 n) {
    if (*io_size < n) return kAudio_ParamError;
    std::memcpy(data, src, n);
    *io_size = n;
    return OSStatus{0};
  };
  switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (scope != kAudioUnitScope_Global || element > 1) return kAudioUnitErr_InvalidScope;
      // Reports the device in effect, so a unit with none set returns the system default instead
      // of 0.
      UInt32 dev = effective_device(s, *u, element);
      return put(&dev, 4);
    }
    case kAudioUnitProperty_StreamFormat: {
      auto it = u->formats.find({scope, element});
      AudioStreamBasicDescription f = it != u->formats.end() ? it->second : default_format();
      // Alters just the copy handed back: a stored 48000 reads as 48001, while pacing still uses
      // 48000.
      if (s.format_mismatch) f.mSampleRate += 1.0;
      return put(&f, sizeof f);
    }
    case kAudioOutputUnitProperty_EnableIO:
      return put(scope == kAudioUnitScope_Input ? &u->enable_input : &u->enable_output, 4);
    case kAUVoiceIOProperty_BypassVoiceProcessing:
      return put(&u->bypass, 4);
    case kAudioUnitProperty_MaximumFramesPerSlice:
      return put(&u->max_frames, 4);
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus AudioUnitInitialize(AudioUnit u) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  if (OSStatus f = take_unit_fault(s, UnitFaultKind::Call, sim::UnitCall::Initialize)) return f;
  u->initialized = true;
  return 0;
}

OSStatus AudioUnitUninitialize(AudioUnit u) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  // Does not stop a running unit; it only makes the next start fail.
  u->initialized = false;
  return 0;
}

OSStatus AudioOutputUnitStart(AudioUnit u) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::thread old;
  {
    std::unique_lock lk(s.m);
    // Held calls wait before any check, so the checks see the state as it is after release.
    wait_while_held(s, lk, sim::HeldUnitCall::Start);
    if (!u->initialized) return kAudioUnitErr_Uninitialized;
    if (OSStatus f = take_unit_fault(s, UnitFaultKind::Call, sim::UnitCall::Start)) return f;
    if (effective_device(s, *u, 0) == 0) return static_cast<OSStatus>(four_cc("!dev"));
    // Starting a running unit succeeds without touching the statistics, but a fault or a missing
    // output device is still reported first.
    if (u->running) return 0;
    // Keeps a leftover thread from taking the `running = true` set below as its own.
    ++u->generation;
    old = std::move(u->io);
  }
  // Such a thread exists when a callback stopped its own unit, since that stop cannot join. It
  // must be joined before `u->io` is assigned again, because assigning to a joinable std::thread
  // terminates the program. The mutex is free here so that the thread can finish.
  if (old.joinable()) old.join();  // an earlier run's thread, already told to end
  std::lock_guard lk(s.m);
  u->running = true;
  // Fixed for this run; a later set_io_mode affects later starts only.
  u->mode = s.io_mode;
  ++s.stats.units_started;
  ++s.stats.units_running;
  s.stats.last_output_device = effective_device(s, *u, 0);
  s.stats.last_input_device = u->enable_input ? effective_device(s, *u, 1) : 0;
  s.stats.last_bypass = u->bypass;
  // Created under the mutex, so the loop's first lock waits until `u->io` has been assigned and
  // is_io_thread can recognise the thread.
  if (u->mode == sim::IoMode::Threaded) u->io = std::thread(io_loop, u, u->generation);
  return 0;
}

OSStatus AudioOutputUnitStop(AudioUnit u) {
  if (u == nullptr) return kAudio_ParamError;
  System& s = system();
  std::thread io;
  {
    std::unique_lock lk(s.m);
    // A stop from the unit's own callback skips the hold.
    if (!is_io_thread(u)) wait_while_held(s, lk, sim::HeldUnitCall::Stop);
    if (u->running) --s.stats.units_running;
    u->running = false;
    // A cycle under way finishes before stop returns, unless it is stuck inside a callback;
    // then the I/O thread ends, and only a stuck one is left behind.
    if (is_io_thread(u)) return 0;
    s.cv.wait(lk, [&] { return !u->in_cycle || u->stuck; });
    // A stuck thread stays in `u->io`, where a later start or dispose can pick it up.
    if (!u->stuck) io = std::move(u->io);
  }
  if (io.joinable()) io.join();
  return 0;
}

OSStatus AudioUnitRender(AudioUnit u, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus_number,
                         UInt32 frame_count, AudioBufferList* data) {
  if (u == nullptr || data == nullptr) return kAudio_ParamError;
  System& s = system();
  std::unique_lock lk(s.m);
  // Only bus 1, the input element, can be pulled, and only while input is enabled.
  if (bus_number != 1 || !u->enable_input) return kAudioUnitErr_InvalidParameter;
  if (OSStatus f = take_unit_fault(s, UnitFaultKind::Call, sim::UnitCall::Render)) return f;
  if (s.stick_next) {
    s.stick_next = false;
    // `s.stuck` wakes wait_until_stuck, while `u->stuck` lets AudioOutputUnitStop return without
    // waiting for this cycle. The earlier clearing of `stick_next` limits this to one call.
    s.stuck = u->stuck = true;
    // Cleared so that a release given before this point does not let the call through.
    s.release_stuck = false;
    s.cv.notify_all();
    s.cv.wait(lk, [&] { return s.release_stuck; });
    s.stuck = u->stuck = false;
  }
  AudioBuffer* b = audio_buffer_at(data, 0);
  if (data->mNumberBuffers < 1 || b->mData == nullptr || b->mDataByteSize < frame_count * 2) return kAudio_ParamError;
  auto* out = static_cast<int16_t*>(b->mData);
  // Resolved after the possible wait, during which the device may have changed.
  Device* in = find_device(s, effective_device(s, *u, 1));
  for (UInt32 i = 0; i < frame_count; ++i) {
    // Takes samples off the device's queue and pads with silence: 480 frames with 300 samples fed
    // give those 300, then 180 zeros.
    if (in != nullptr && !in->source.empty()) {
      out[i] = in->source.front();
      in->source.pop_front();
    } else {
      out[i] = 0;
    }
  }
  b->mDataByteSize = frame_count * 2;
  return 0;
}

namespace sim {

void hold_unit_call(HeldUnitCall call) {
  System& s = system();
  std::lock_guard lk(s.m);
  (call == HeldUnitCall::Start ? s.unit_start_held : s.unit_stop_held) = true;
}

void release_unit_call(HeldUnitCall call) {
  System& s = system();
  std::lock_guard lk(s.m);
  (call == HeldUnitCall::Start ? s.unit_start_held : s.unit_stop_held) = false;
  s.cv.notify_all();
}

// Returns once a call is really waiting inside wait_while_held, so a test can act while it is
// blocked. There is no timeout.
void wait_unit_call_blocked(HeldUnitCall call) {
  System& s = system();
  std::unique_lock lk(s.m);
  s.cv.wait(lk, [&] { return (call == HeldUnitCall::Start ? s.unit_start_blocked : s.unit_stop_blocked) > 0; });
}

// A `times` of 0 or less makes the fault permanent until reset.
void fail_unit_call(UnitCall call, OSStatus status, int times) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.unit_faults.push_back({UnitFaultKind::Call, call, 0, 0, 0, status, times});
}

void fail_unit_set_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
                            int times) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.unit_faults.push_back({UnitFaultKind::Set, {}, id, scope, element, status, times});
}

void fail_unit_get_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
                            int times) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.unit_faults.push_back({UnitFaultKind::Get, {}, id, scope, element, status, times});
}

// Affects lookups only; components already found and existing units keep working.
void remove_component(UInt32 subtype) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.removed_components.insert(subtype);
}

void mismatch_format_read_back(bool on) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.format_mismatch = on;
}

void stick_next_input_render() {
  System& s = system();
  std::lock_guard lk(s.m);
  s.stick_next = true;
}

void wait_until_stuck() {
  System& s = system();
  std::unique_lock lk(s.m);
  s.cv.wait(lk, [&] { return s.stuck; });
}

void release_stuck() {
  System& s = system();
  std::lock_guard lk(s.m);
  s.release_stuck = true;
  s.cv.notify_all();
}

// With 0 the render callback gets an empty list and nothing is added to the played samples.
void set_render_buffer_count(UInt32 count) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.render_buffers = count;
}

void set_io_mode(IoMode mode) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.io_mode = mode;
}

// Used by threaded units from their next cycle on; stepped cycles take their size from
// run_io_cycle.
void set_io_slice_frames(uint32_t frames) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.io_slice_frames = frames;
}

// Appends to what is still unread; samples for an unknown device are dropped.
void feed(AudioObjectID input_device, std::span<const int16_t> samples) {
  System& s = system();
  std::lock_guard lk(s.m);
  if (Device* d = find_device(s, input_device)) d->source.insert(d->source.end(), samples.begin(), samples.end());
}

// Hands over the recording and leaves it empty, so each sample is returned once.
std::vector<int16_t> take_played(AudioObjectID output_device) {
  System& s = system();
  std::lock_guard lk(s.m);
  Device* d = find_device(s, output_device);
  return d ? std::exchange(d->played, {}) : std::vector<int16_t>{};
}

bool last_render_silent(AudioObjectID output_device) {
  System& s = system();
  std::lock_guard lk(s.m);
  Device* d = find_device(s, output_device);
  return d != nullptr && d->last_silent;
}

size_t run_io_cycle(uint32_t frames) {
  System& s = system();
  std::vector<SimUnit*> units;
  {
    std::lock_guard lk(s.m);
    for (SimUnit* u : s.units)
      if (u->running && u->mode == IoMode::Stepped) {
        // Set under the lock for the whole batch, so another thread's stop or dispose waits and
        // the collected pointers stay valid while the cycles run unlocked.
        u->in_cycle = true;
        units.push_back(u);
      }
  }
  for (SimUnit* u : units) run_cycle(u, frames);
  std::lock_guard lk(s.m);
  for (SimUnit* u : units) u->in_cycle = false;
  s.cv.notify_all();
  // Counts the units picked, including those whose cycle ended early for lack of a live device.
  return units.size();
}

}  // namespace sim
}  // namespace tovrek::audio::platform
