// The simulated system object and device table: property reads, listeners and the
// notification thread that delivers changes to them.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "tovrek-audio/platform/core_audio.hpp"
#include "tovrek-audio/platform/core_foundation.hpp"
#include "tovrek-audio/platform/system_state.hpp"

namespace tovrek::audio::platform {
namespace detail {

System::~System() {
  std::thread t;
  {
    std::lock_guard lk(m);
    quit = true;
    t = std::move(notifier);
  }
  cv.notify_all();
  if (t.joinable()) t.join();
}

// Like the real audio service, the simulated one outlives everything in the
// process: a close or probe thread still finishing at exit may release its
// backend after static destruction has begun, so the system is never torn down.
System& system() {
  static System* s = new System;
  return *s;
}

Device* find_device(System& s, AudioObjectID id) {
  for (auto& d : s.devices)
    if (d.id == id) return &d;
  return nullptr;
}

void post(System& s, AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
  if (!s.notifier.joinable()) return;  // nobody has ever listened
  s.queue.push_back({object, std::move(addresses)});
  s.cv.notify_all();
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace detail

using namespace detail;

namespace {

bool same_address(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

void notifier_loop() {
  name_thread("sim-audio-note");
  System& s = system();
  std::unique_lock lk(s.m);
  for (;;) {
    s.cv.wait(lk, [&] { return s.quit || !s.queue.empty(); });
    if (s.quit) return;
    Notification n = std::move(s.queue.front());
    s.queue.pop_front();
    // One call per (procedure, client data) with the addresses it listens to.
    struct Call {
      AudioObjectPropertyListenerProc proc;
      void* client;
      std::vector<AudioObjectPropertyAddress> addresses;
    };
    std::vector<Call> calls;
    for (auto& a : n.addresses) {
      for (auto& l : s.listeners) {
        if (l.object != n.object || !same_address(l.address, a)) continue;
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const Call& c) { return c.proc == l.proc && c.client == l.client; });
        if (it == calls.end()) {
          calls.push_back({l.proc, l.client, {a}});
        } else if (std::none_of(it->addresses.begin(), it->addresses.end(),
                                [&](auto& x) { return same_address(x, a); })) {
          it->addresses.push_back(a);
        }
      }
    }
    s.delivering = true;
    lk.unlock();
    for (auto& c : calls) c.proc(n.object, static_cast<UInt32>(c.addresses.size()), c.addresses.data(), c.client);
    lk.lock();
    s.delivering = false;
    s.cv.notify_all();
  }
}

std::optional<OSStatus> fault_for(System& s, AudioObjectID object, const AudioObjectPropertyAddress& a,
                                  PropertyFaultKind kind) {
  for (auto& f : s.property_faults)
    if (f.object == object && f.selector == a.mSelector && f.scope == a.mScope && f.kind == kind) return f.status;
  return std::nullopt;
}

bool short_read(System& s, AudioObjectID object, const AudioObjectPropertyAddress& a) {
  return fault_for(s, object, a, PropertyFaultKind::Short).has_value();
}

// A device set to die after some reads of its alive property counts this one.
void count_alive_read(System& s, AudioObjectID object, const AudioObjectPropertyAddress& a) {
  if (a.mSelector != kAudioDevicePropertyDeviceIsAlive) return;
  Device* d = find_device(s, object);
  if (d == nullptr || !d->alive_reads_left) return;
  if (*d->alive_reads_left == 0) {
    d->alive = false;
    d->alive_reads_left.reset();
  } else {
    --*d->alive_reads_left;
  }
}

std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<uint8_t> ids_bytes(const std::vector<AudioObjectID>& ids) {
  std::vector<uint8_t> b(ids.size() * 4);
  if (!ids.empty()) std::memcpy(b.data(), ids.data(), b.size());
  return b;
}

std::vector<uint8_t> pointer_bytes(const void* p) {
  std::vector<uint8_t> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  return b;
}

std::vector<uint8_t> stream_configuration(const std::vector<uint32_t>& channels) {
  std::vector<uint8_t> b(8 + 16 * channels.size(), 0);
  uint32_t count = static_cast<uint32_t>(channels.size());
  std::memcpy(b.data(), &count, 4);
  for (size_t i = 0; i < channels.size(); ++i) std::memcpy(b.data() + 8 + 16 * i, &channels[i], 4);
  return b;
}

CFDictionaryRef composition_value(const sim::PrivateValue& v) {
  CFTypeRef value = nullptr;
  if (auto* b = std::get_if<bool>(&v)) value = sim::make_boolean(*b);
  if (auto* i = std::get_if<int64_t>(&v)) value = sim::make_number(*i);
  if (auto* d = std::get_if<double>(&v)) value = sim::make_number(*d);
  if (auto* t = std::get_if<std::string>(&v)) value = sim::make_string(*t);
  if (value == nullptr) return sim::make_dictionary({});
  CFStringRef key = sim::make_string("private");
  std::pair<CFTypeRef, CFTypeRef> entry{key, value};
  CFDictionaryRef dict = sim::make_dictionary(std::span(&entry, 1));
  CFRelease(key);
  CFRelease(value);
  return dict;
}

// The bytes of one property, or its failure. Values that are references are made only when
// `make_refs` is set (a data read); a size read sees a pointer's size.
struct Value {
  OSStatus status = 0;
  std::vector<uint8_t> bytes;
  bool fixed = true;  // a fixed-size value: a smaller buffer is a size error
  size_t granule = 1;  // an array of ids is cut to whole ids
};

Value device_property(System& s, Device& d, const AudioObjectPropertyAddress& a, bool make_refs) {
  const auto sel = a.mSelector;
  const auto scope = a.mScope;
  const bool side = scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
  const bool input = scope == kAudioObjectPropertyScopeInput;
  const sim::SideTiming& timing = input ? d.spec.input_timing : d.spec.output_timing;
  auto optional_u32 = [](const std::optional<uint32_t>& v) {
    return v ? Value{0, u32_bytes(*v)} : Value{kAudioHardwareUnknownPropertyError, {}};
  };
  auto ref = [&](auto make) {
    return Value{0, make_refs ? pointer_bytes(make()) : std::vector<uint8_t>(sizeof(void*), 0)};
  };
  (void)s;
  if (sel == kAudioDevicePropertyTransportType && scope == kAudioObjectPropertyScopeGlobal)
    return {0, u32_bytes(d.spec.transport)};
  if (sel == kAudioDevicePropertyTapd && scope == kAudioObjectPropertyScopeOutput) return optional_u32(d.spec.tapd);
  if (sel == kAudioObjectPropertyName && scope == kAudioObjectPropertyScopeGlobal) {
    if (!d.spec.name) return {kAudioHardwareUnknownPropertyError, {}};
    return ref([&] { return sim::make_string(*d.spec.name); });
  }
  if (sel == kAudioDevicePropertyDeviceUID && scope == kAudioObjectPropertyScopeGlobal) {
    if (!d.spec.uid) return {kAudioHardwareUnknownPropertyError, {}};
    return ref([&] { return sim::make_string(*d.spec.uid); });
  }
  if (sel == kAudioAggregateDevicePropertyComposition && scope == kAudioObjectPropertyScopeGlobal) {
    if (!d.spec.composition) return {kAudioHardwareUnknownPropertyError, {}};
    return ref([&] { return composition_value(*d.spec.composition); });
  }
  if (sel == kAudioDevicePropertyStreamConfiguration && side) {
    const auto& raw = input ? d.input_slay : d.output_slay;
    Value v{0, raw ? *raw : stream_configuration(input ? d.spec.input_buffers : d.spec.output_buffers)};
    v.fixed = false;
    return v;
  }
  if (sel == kAudioDevicePropertyLatency && side) return optional_u32(timing.latency);
  if (sel == kAudioDevicePropertySafetyOffset && side) return optional_u32(timing.safety_offset);
  if (sel == kAudioDevicePropertyStreams && side) {
    AudioObjectID stream = input ? d.input_stream : d.output_stream;
    Value v{0, stream != 0 ? ids_bytes({stream}) : std::vector<uint8_t>{}};
    v.fixed = false;
    v.granule = 4;
    return v;
  }
  if (sel == kAudioDevicePropertyBufferFrameSize && scope == kAudioObjectPropertyScopeGlobal)
    return optional_u32(d.spec.buffer_frames);
  if (sel == kAudioDevicePropertyNominalSampleRate && scope == kAudioObjectPropertyScopeGlobal) {
    if (!d.spec.nominal_rate) return {kAudioHardwareUnknownPropertyError, {}};
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &*d.spec.nominal_rate, 8);
    return {0, b};
  }
  if (sel == kAudioDevicePropertyDeviceIsAlive && scope == kAudioObjectPropertyScopeGlobal)
    return {0, u32_bytes(d.alive ? 1 : 0)};
  return {kAudioHardwareUnknownPropertyError, {}};
}

Value property(System& s, AudioObjectID object, const AudioObjectPropertyAddress& a, bool make_refs) {
  if (object == kAudioObjectSystemObject) {
    if (a.mScope != kAudioObjectPropertyScopeGlobal) return {kAudioHardwareUnknownPropertyError, {}};
    if (a.mSelector == kAudioHardwarePropertyDevices) {
      std::vector<AudioObjectID> ids;
      for (auto& d : s.devices) ids.push_back(d.id);
      Value v{0, ids_bytes(ids)};
      v.fixed = false;
      v.granule = 4;
      return v;
    }
    if (a.mSelector == kAudioHardwarePropertyDefaultInputDevice) return {0, u32_bytes(s.default_input)};
    if (a.mSelector == kAudioHardwarePropertyDefaultOutputDevice) return {0, u32_bytes(s.default_output)};
    return {kAudioHardwareUnknownPropertyError, {}};
  }
  if (Device* d = find_device(s, object)) return device_property(s, *d, a, make_refs);
  for (auto& d : s.devices) {
    bool in = d.input_stream == object, out = d.output_stream == object;
    if (!in && !out) continue;
    if (a.mSelector == kAudioStreamPropertyLatency && a.mScope == kAudioObjectPropertyScopeGlobal)
      return {0, u32_bytes(*(in ? d.spec.input_timing : d.spec.output_timing).stream_latency)};
    return {kAudioHardwareUnknownPropertyError, {}};
  }
  return {kAudioHardwareBadObjectError, {}};
}

}  // namespace

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* out_size) {
  if (address == nullptr || out_size == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  if (auto f = fault_for(s, object, *address, PropertyFaultKind::Size)) return *f;
  Value v = property(s, object, *address, false);
  if (v.status != 0) return v.status;
  *out_size = static_cast<UInt32>(v.bytes.size());
  return 0;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32,
                                    const void*, UInt32* io_size, void* out_data) {
  if (address == nullptr || io_size == nullptr || out_data == nullptr) return kAudio_ParamError;
  System& s = system();
  std::unique_lock lk(s.m);
  if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
    while (s.listing_held) {
      ++s.listing_blocked;
      s.cv.notify_all();
      s.cv.wait(lk);
      --s.listing_blocked;
      s.cv.notify_all();
    }
  }
  if (auto f = fault_for(s, object, *address, PropertyFaultKind::Data)) return *f;
  count_alive_read(s, object, *address);
  // Sizes are checked before any reference is made, so a refused read leaks nothing.
  Value probe = property(s, object, *address, false);
  if (probe.status != 0) return probe.status;
  if (probe.fixed && *io_size < probe.bytes.size()) return kAudioHardwareBadPropertySizeError;
  // A short read writes part of a reference: nothing is made for it.
  const bool cut = short_read(s, object, *address);
  Value v = property(s, object, *address, !cut);
  size_t n = std::min<size_t>(*io_size, v.bytes.size());
  n -= n % v.granule;
  if (cut && n >= 2) n -= 2;
  if (n > 0) std::memcpy(out_data, v.bytes.data(), n);
  *io_size = static_cast<UInt32>(n);
  return 0;
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* client_data) {
  if (address == nullptr || proc == nullptr) return kAudio_ParamError;
  System& s = system();
  std::lock_guard lk(s.m);
  if (auto it = s.listener_faults.find(address->mSelector); it != s.listener_faults.end()) return it->second;
  if (object != kAudioObjectSystemObject && find_device(s, object) == nullptr) return kAudioHardwareBadObjectError;
  s.listeners.push_back({object, *address, proc, client_data});
  s.stats.listeners = s.listeners.size();
  if (!s.notifier.joinable()) s.notifier = std::thread(notifier_loop);
  return 0;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* client_data) {
  if (address == nullptr || proc == nullptr) return kAudio_ParamError;
  System& s = system();
  std::unique_lock lk(s.m);
  auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Listener& l) {
    return l.object == object && same_address(l.address, *address) && l.proc == proc && l.client == client_data;
  });
  if (it == s.listeners.end()) return kAudioHardwareIllegalOperationError;
  s.listeners.erase(it);
  s.stats.listeners = s.listeners.size();
  // Once removal returns, the procedure is not called again for this registration.
  if (std::this_thread::get_id() != s.notifier.get_id()) s.cv.wait(lk, [&] { return !s.delivering; });
  return 0;
}

namespace sim {

void reset() {
  use_virtual_clock(false);
  System& s = system();
  std::lock_guard lk(s.m);
  s.devices.clear();
  s.default_input = s.default_output = 0;
  s.property_faults.clear();
  s.listener_faults.clear();
  s.listing_held = false;
  s.queue.clear();
  s.cv.notify_all();
  reset_units(s);
}

AudioObjectID add_device(DeviceSpec spec) {
  System& s = system();
  std::lock_guard lk(s.m);
  Device d;
  d.id = s.next_id++;
  if (spec.input_timing.stream_latency) d.input_stream = s.next_id++;
  if (spec.output_timing.stream_latency) d.output_stream = s.next_id++;
  d.spec = std::move(spec);
  s.devices.push_back(std::move(d));
  AudioObjectID id = s.devices.back().id;
  post(s, kAudioObjectSystemObject,
       {{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
  return id;
}

void remove_device(AudioObjectID id) {
  System& s = system();
  std::lock_guard lk(s.m);
  std::erase_if(s.devices, [&](const Device& d) { return d.id == id; });
  std::vector<AudioObjectPropertyAddress> changed{
      {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
  if (s.default_input == id) {
    s.default_input = 0;
    changed.push_back(
        {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  }
  if (s.default_output == id) {
    s.default_output = 0;
    changed.push_back(
        {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  }
  post(s, kAudioObjectSystemObject, std::move(changed));
}

void set_default_input(AudioObjectID id) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.default_input = id;
  post(s, kAudioObjectSystemObject,
       {{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
}

void set_default_output(AudioObjectID id) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.default_output = id;
  post(s, kAudioObjectSystemObject,
       {{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}});
}

void set_alive(AudioObjectID id, bool alive) {
  System& s = system();
  std::lock_guard lk(s.m);
  if (Device* d = find_device(s, id)) d->alive = alive;
}

void die_after_alive_reads(AudioObjectID id, uint32_t reads) {
  System& s = system();
  std::lock_guard lk(s.m);
  if (Device* d = find_device(s, id)) d->alive_reads_left = reads;
}

void notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
  System& s = system();
  std::lock_guard lk(s.m);
  post(s, object, std::move(addresses));
}

void flush_notifications() {
  System& s = system();
  std::unique_lock lk(s.m);
  s.cv.wait(lk, [&] { return !s.notifier.joinable() || (s.queue.empty() && !s.delivering); });
}

void fail_property(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   OSStatus status) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.property_faults.push_back({object, selector, scope, PropertyFaultKind::Data, status});
}

void fail_property_size(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                        OSStatus status) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.property_faults.push_back({object, selector, scope, PropertyFaultKind::Size, status});
}

void short_property(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.property_faults.push_back({object, selector, scope, PropertyFaultKind::Short, 0});
}

void set_stream_configuration_bytes(AudioObjectID device, AudioObjectPropertyScope scope, std::vector<uint8_t> bytes) {
  System& s = system();
  std::lock_guard lk(s.m);
  if (Device* d = find_device(s, device)) (scope == kAudioObjectPropertyScopeInput ? d->input_slay : d->output_slay) = bytes;
}

void fail_listener_registration(AudioObjectPropertySelector selector, OSStatus status) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.listener_faults[selector] = status;
}

void hold_listing() {
  System& s = system();
  std::lock_guard lk(s.m);
  s.listing_held = true;
}

void release_listing() {
  System& s = system();
  std::lock_guard lk(s.m);
  s.listing_held = false;
  s.cv.notify_all();
}

void wait_listing_blocked() {
  System& s = system();
  std::unique_lock lk(s.m);
  s.cv.wait(lk, [&] { return s.listing_blocked > 0; });
}

int blocked_listers() {
  System& s = system();
  std::lock_guard lk(s.m);
  return s.listing_blocked;
}

void wait_no_blocked_callers() {
  System& s = system();
  std::unique_lock lk(s.m);
  s.cv.wait(lk, [&] { return s.listing_blocked == 0 && s.unit_start_blocked == 0 && s.unit_stop_blocked == 0; });
}

Stats stats() {
  System& s = system();
  std::lock_guard lk(s.m);
  return s.stats;
}

}  // namespace sim
}  // namespace tovrek::audio::platform
