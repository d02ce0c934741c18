#include "tovrek-audio/audio_unit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tovrek-audio/device_list.hpp"
#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio {

using namespace platform;

namespace {

// One stopped, uninitialized voice-processing unit kept for the next duplex open.
struct UnitCache {
  std::mutex lock;
  AudioUnit unit = nullptr;
};

UnitCache& unit_cache() {
  static auto* cache = new UnitCache;  // lives as long as the process
  return *cache;
}

constexpr Duration kVoiceProcessingWait = Duration::from_secs(2);

struct OpenedInstance {
  AudioUnit unit;
  bool reused;
  std::atomic<uint8_t>* holder;
};

Result<OpenedInstance, CoreAudioError> coreaudio_open_unit(const UnitConfig& config) {
  std::atomic<uint8_t>* holder = nullptr;
  UInt32 subtype = kAudioUnitSubType_HALOutput;
  if (config.mode == UnitMode::Duplex) {
    uint8_t expected = 0;
    if (!voice_processing_open().compare_exchange_strong(expected, 1))
      return make_unexpected(CoreAudioError::voice_processing_unit_busy());
    holder = &voice_processing_open();
    AudioUnit reused = nullptr;
    {
      std::lock_guard lk(unit_cache().lock);
      reused = std::exchange(unit_cache().unit, nullptr);
    }
    if (reused != nullptr) return OpenedInstance{reused, true, holder};
    subtype = kAudioUnitSubType_VoiceProcessingIO;
  }
  AudioComponentDescription description{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &description);
  if (component == nullptr) {
    if (holder) holder->store(0);
    return make_unexpected(CoreAudioError::no_voice_processing_unit());
  }
  AudioUnit unit = nullptr;
  if (OSStatus st = AudioComponentInstanceNew(component, &unit)) {
    if (holder) holder->store(0);
    return make_unexpected(CoreAudioError::from_status(st, "AudioComponentInstanceNew"));
  }
  return OpenedInstance{unit, false, holder};
}

Result<void, CoreAudioError> set_u32(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, UInt32 value, const char* call) {
  if (OSStatus st = AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value))
    return make_unexpected(CoreAudioError::from_status(st, call));
  return {};
}

// Sets the current device of `element` to the device whose UID is `key`; a key that names
// no device leaves the unit on the system default.
Result<void, CoreAudioError> select_device(AudioUnit unit, AudioUnitElement element, const std::string& key,
                                           const char* call) {
  auto table = read_device_table();
  if (!table) return make_unexpected(table.error());
  for (auto& d : table->devices)
    if (d.uid && *d.uid == key)
      return set_u32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, element, d.id, call);
  return {};
}

// A cached unit still runs on the device it last had: an open for the system default puts it
// back on the current default (none: it stays as it is).
Result<void, CoreAudioError> select_default(AudioUnit unit, AudioUnitElement element, const char* call) {
  auto table = read_device_table();
  if (!table) return make_unexpected(table.error());
  uint32_t id = element == 0 ? table->default_output : table->default_input;
  if (id == 0) return {};
  return set_u32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, element, id, call);
}

Result<void, CoreAudioError> coreaudio_set_stream_format(OutputUnit& u) {
  const bool input = u.config.mode == UnitMode::Duplex;
  AudioStreamBasicDescription format{static_cast<Float64>(u.rate),
                                     kAudioFormatLinearPCM,
                                     kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                     2,
                                     1,
                                     2,
                                     1,
                                     16,
                                     0};
  auto set = [&](AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                 UInt32 size, const char* call) -> Result<void, CoreAudioError> {
    if (OSStatus st = AudioUnitSetProperty(u.unit, id, scope, element, data, size))
      return make_unexpected(CoreAudioError::from_status(st, call));
    return {};
  };
  Result<void, CoreAudioError> r;
  if (input) {
    r = set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, sizeof format,
            "AudioUnitSetProperty (StreamFormat, capture)");
    if (!r) return r;
  }
  r = set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format,
          "AudioUnitSetProperty (StreamFormat, playback)");
  if (!r) return r;
  AURenderCallbackStruct render{unit_render_callback, u.callbacks.get()};
  r = set(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &render, sizeof render,
          "AudioUnitSetProperty (SetRenderCallback)");
  if (!r) return r;
  if (input) {
    AURenderCallbackStruct capture{unit_input_callback, u.callbacks.get()};
    r = set(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &capture, sizeof capture,
            "AudioUnitSetProperty (SetInputCallback)");
    if (!r) return r;
  }
  if (OSStatus st = AudioUnitInitialize(u.unit))
    return make_unexpected(CoreAudioError::from_status(st, "AudioUnitInitialize"));

  static constexpr const char* kReadBack = "AudioUnitGetProperty (StreamFormat)";
  AudioStreamBasicDescription back{};
  UInt32 size = sizeof back;
  if (OSStatus st = AudioUnitGetProperty(u.unit, kAudioUnitProperty_StreamFormat,
                                         input ? kAudioUnitScope_Output : kAudioUnitScope_Input, input ? 1 : 0, &back,
                                         &size))
    return make_unexpected(CoreAudioError::from_status(st, kReadBack));
  if (size != sizeof back) return make_unexpected(CoreAudioError::from_status(kAudioHardwareBadPropertySizeError, kReadBack));
  bool accepted = back.mBytesPerFrame == 2 && back.mBitsPerChannel == 16 && back.mChannelsPerFrame == 1 &&
                  std::fabs(back.mSampleRate - static_cast<double>(u.rate)) < 0.5 &&
                  back.mFormatID == kAudioFormatLinearPCM;
  if (!accepted) return make_unexpected(CoreAudioError::from_status(kAudioUnitErr_FormatNotSupported, kReadBack));
  return {};
}

Result<void, CoreAudioError> configure(OutputUnit& u, bool reused) {
  const bool duplex = u.config.mode == UnitMode::Duplex;
  auto r = set_u32(u.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, duplex ? 1 : 0,
                   "AudioUnitSetProperty (EnableIO, input)");
  if (!r) return r;
  r = set_u32(u.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 1,
              "AudioUnitSetProperty (EnableIO, output)");
  if (!r) return r;
  static constexpr const char* kSpeaker = "AudioUnitSetProperty (CurrentDevice, speaker)";
  static constexpr const char* kMicrophone = "AudioUnitSetProperty (CurrentDevice, microphone)";
  if (u.config.speaker_key) {
    r = select_device(u.unit, 0, *u.config.speaker_key, kSpeaker);
  } else if (reused) {
    r = select_default(u.unit, 0, kSpeaker);
  }
  if (!r) return r;
  if (duplex && u.config.microphone_key) {
    r = select_device(u.unit, 1, *u.config.microphone_key, kMicrophone);
  } else if (duplex && reused) {
    r = select_default(u.unit, 1, kMicrophone);
  }
  if (!r) return r;
  // A cached unit keeps the bypass it last had: one opened before with echo cancellation off
  // is switched back on, or the open would claim echo cancellation it does not run.
  if (duplex && (!u.config.system_echo_cancellation || reused)) {
    r = set_u32(u.unit, kAUVoiceIOProperty_BypassVoiceProcessing, kAudioUnitScope_Global, 0,
                u.config.system_echo_cancellation ? 0 : 1, "AudioUnitSetProperty (BypassVoiceProcessing)");
    if (!r) return r;
  }
  r = set_u32(u.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, 4096,
              "AudioUnitSetProperty (MaximumFramesPerSlice)");
  if (!r) return r;
  return coreaudio_set_stream_format(u);
}

std::optional<uint32_t> current_device(AudioUnit unit, AudioUnitElement element) {
  UInt32 id = 0;
  UInt32 size = sizeof id;
  if (AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, element, &id,
                           &size) != 0 ||
      size != sizeof id || id == 0)
    return std::nullopt;
  return id;
}

uint64_t ring_request(uint64_t slice_frames, uint64_t factor, uint64_t scratch) {
  uint64_t f = factor < 3 ? 2 : factor;
  uint64_t by_factor = slice_frames > UINT64_MAX / f ? UINT64_MAX : slice_frames * f;
  return std::max(by_factor, scratch + 2 * slice_frames);
}

// Steps from the instance on: rings, configuration, the devices the unit ended up on. On a
// reused cached unit that fails, one retry with a fresh unit.
Result<std::unique_ptr<OutputUnit>, CoreAudioError> build_unit(const UnitConfig& config, const SharedGainMeter& capture,
                                                               const SharedGainMeter& playback, bool may_retry) {
  auto opened = coreaudio_open_unit(config);
  if (!opened) return make_unexpected(opened.error());
  const uint32_t window = meter_window_for_rate(config.rate);
  capture->set_window(window);
  playback->set_window(window);
  const uint64_t scratch = 4096 * std::max<uint64_t>((uint64_t{config.rate} + 7999) / 8000, 1);

  auto u = std::make_unique<OutputUnit>();
  u->config = config;
  u->unit = opened->unit;
  u->flag_holder = opened->holder;
  u->rate = config.rate;
  u->slice_frames = config.slice_frames;
  u->capture_meter = capture;
  u->playback_meter = playback;
  u->callbacks = std::make_shared<UnitCallbackContext>(ring_request(config.slice_frames, config.ring_factor, scratch),
                                                       capture, playback, opened->unit, scratch);

  auto configured = configure(*u, opened->reused);
  if (!configured) {
    if (!opened->reused || !may_retry) {
      (void)coreaudio_stop_dispose(*u);
      return make_unexpected(configured.error());
    }
    u->cacheable = false;
    auto stopped = coreaudio_stop_dispose(*u);
    if (!stopped) return make_unexpected(stopped.error());
    u.reset();
    return build_unit(config, capture, playback, false);
  }
  u->output_device_id = current_device(u->unit, 0);
  if (config.mode == UnitMode::Duplex) u->input_device_id = current_device(u->unit, 1);
  if (u->output_device_id) u->output_formats = read_device_formats(*u->output_device_id, kAudioObjectPropertyScopeOutput);
  if (u->input_device_id) u->input_formats = read_device_formats(*u->input_device_id, kAudioObjectPropertyScopeInput);
  return u;
}

// The key of the device a unit element runs on, from a fresh device list.
std::string key_of_current(AudioUnit unit, AudioUnitElement element) {
  auto id = current_device(unit, element);
  if (!id) return {};
  auto table = read_device_table();
  if (!table) return {};
  for (auto& d : table->devices)
    if (d.id == *id) return device_key(d);
  return {};
}

Duration side_delay(const DeviceFormats& f) {
  if (!f.nominal_rate || *f.nominal_rate == 0) return {};
  uint64_t frames = 0;
  for (auto v : {f.latency, f.stream_latency, f.safety_offset, f.buffer_frame_size})
    frames = std::min<uint64_t>(frames + v.value_or(0), UINT32_MAX);
  return Duration::from_nanos(frames * 1'000'000'000 / *f.nominal_rate);
}

}  // namespace

std::atomic<uint8_t>& voice_processing_open() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

OutputUnit::~OutputUnit() {
  if (!stopped) (void)coreaudio_stop_dispose(*this);
  if (leaked) {
    keep_forever(std::move(callbacks));  // the flag stays set: the unit was never released
    return;
  }
  if (flag_holder != nullptr) flag_holder->store(0);
}

OpenUnit::~OpenUnit() {
  if (unit) (void)coreaudio_stop_dispose(*unit);
}

DeviceFormats read_device_formats(uint32_t device, AudioObjectPropertyScope side) {
  DeviceFormats f;
  if (auto v = read_u32_property(device, kAudioDevicePropertyLatency, side)) f.latency = *v;
  AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams, side, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &size) == 0 && size >= 4) {
    std::vector<AudioObjectID> ids(size / 4, 0);
    UInt32 io_size = static_cast<UInt32>(ids.size() * 4);
    if (AudioObjectGetPropertyData(device, &streams, 0, nullptr, &io_size, ids.data()) == 0 && io_size >= 4) {
      if (auto v = read_u32_property(ids[0], kAudioStreamPropertyLatency, kAudioObjectPropertyScopeGlobal))
        f.stream_latency = *v;
    }
  }
  if (auto v = read_u32_property(device, kAudioDevicePropertySafetyOffset, side)) f.safety_offset = *v;
  if (auto v = read_u32_property(device, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal))
    f.buffer_frame_size = *v;
  if (auto v = read_f64_property(device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal)) {
    double r = std::clamp(std::round(*v), 0.0, 4294967295.0);
    if (!std::isnan(*v) && r != 0) f.nominal_rate = static_cast<uint32_t>(r);
  }
  return f;
}

Duration unit_delay(const DeviceFormats& output, const DeviceFormats& input) {
  return side_delay(output).saturating_add(side_delay(input));
}

Result<void, CoreAudioError> coreaudio_stop_dispose(OutputUnit& u) {
  if (u.stopped) return {};
  u.stopped = true;
  RunState was = std::exchange(u.run_state, RunState::NotStarted);
  if (u.callbacks) u.callbacks->gate.close();
  (void)AudioOutputUnitStop(u.unit);
  if (u.callbacks && !u.callbacks->gate.wait(kCallbackWait)) {
    u.leaked = true;
    return make_unexpected(CoreAudioError::callback_still_running(kCallbackWait.as_millis()));
  }
  bool uninitialized = AudioUnitUninitialize(u.unit) == 0;
  AudioUnit unit = std::exchange(u.unit, nullptr);
  if (uninitialized && was != RunState::DeviceDied && u.config.mode == UnitMode::Duplex && u.cacheable) {
    AudioUnit previous;
    {
      std::lock_guard lk(unit_cache().lock);
      previous = std::exchange(unit_cache().unit, unit);
    }
    if (previous != nullptr) (void)AudioComponentInstanceDispose(previous);
  } else {
    (void)AudioComponentInstanceDispose(unit);
  }
  if (u.flag_holder != nullptr) std::exchange(u.flag_holder, nullptr)->store(0);
  return {};
}

bool coreaudio_device_alive_check(OutputUnit& u) {
  if (u.run_state != RunState::Running) return false;
  auto died = [](uint32_t id) {
    auto alive = read_u32_property(id, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal);
    return !alive || *alive == 0;
  };
  if ((u.output_device_id && died(*u.output_device_id)) || (u.input_device_id && died(*u.input_device_id))) {
    (void)AudioOutputUnitStop(u.unit);
    u.run_state = RunState::DeviceDied;
    u.capture_meter->reset();
    u.playback_meter->reset();
    return true;
  }
  return false;
}

Result<std::shared_ptr<OpenUnit>, std::string> audio_unit_start(UnitMode mode, std::optional<std::string> speaker_key,
                                                                std::optional<std::string> microphone_key,
                                                                uint64_t slice_frames, uint32_t rate,
                                                                bool system_echo_cancellation) {
  if (rate < 8000 || rate > 384000 || slice_frames == 0 || slice_frames > rate)
    return make_unexpected(fmt::format("{} Hz in frames of {} is not a format the unit takes", rate, slice_frames));
  UnitConfig config;
  config.speaker_key = std::move(speaker_key);
  if (mode == UnitMode::Duplex) config.microphone_key = std::move(microphone_key);
  config.rate = rate;
  config.slice_frames = static_cast<uint32_t>(slice_frames);
  config.mode = mode;
  config.system_echo_cancellation = mode == UnitMode::Duplex && system_echo_cancellation;

  if (mode == UnitMode::Duplex) {
    // Another open's unit may be on its way out; give it a moment before the flag refuses.
    Instant start = host_now();
    while (voice_processing_open().load() != 0 && host_now() - start < kVoiceProcessingWait)
      host_sleep(Duration::from_millis(5));
  }
  const uint32_t window = meter_window_for_rate(rate);
  auto capture = make_gain_meter(window);
  auto playback = make_gain_meter(window);

  auto built = build_unit(config, capture, playback, true);
  if (!built) return make_unexpected(to_string(built.error()));
  std::unique_ptr<OutputUnit> u = std::move(*built);
  if (u->run_state != RunState::Running) {
    if (OSStatus st = AudioOutputUnitStart(u->unit)) {
      std::string text = to_string(CoreAudioError::from_status(st, "AudioOutputUnitStart"));
      (void)coreaudio_stop_dispose(*u);
      return make_unexpected(text);
    }
  }
  u->run_state = RunState::Running;

  auto open = std::make_shared<OpenUnit>();
  if (mode == UnitMode::Duplex) open->input_key = key_of_current(u->unit, 1);
  open->output_key = key_of_current(u->unit, 0);
  open->delay = unit_delay(u->output_formats, u->input_formats);
  open->slice_frames = slice_frames;
  open->rate = rate;
  open->duplex = mode == UnitMode::Duplex;
  open->system_echo_cancellation = config.system_echo_cancellation;
  open->unit = std::move(u);
  return open;
}

}  // namespace tovrek::audio
