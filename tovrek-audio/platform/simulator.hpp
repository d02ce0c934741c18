#pragma once
// Control of the simulated audio system behind this directory's platform calls: the
// device table and the system defaults, the notification thread, the I/O of started units
// (stepped by the test or run by one I/O thread per unit), the virtual clock, the
// scheduling calls, and the faults a test can inject. Only tests and tools use it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-audio/platform/audio_toolbox.hpp"
#include "tovrek-audio/platform/core_audio.hpp"
#include "tovrek-audio/platform/core_foundation.hpp"
#include "tovrek-audio/platform/mach.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::audio::platform::sim {

// Latencies of one side of a device, in frames; an absent value fails its read.
struct SideTiming {
  std::optional<uint32_t> latency;
  std::optional<uint32_t> stream_latency;  // of the side's first stream; absent: the side has no stream
  std::optional<uint32_t> safety_offset;
};

// The value under "private" in an aggregate's composition: none (key absent), a boolean,
// an integer number, a floating number or a string.
using PrivateValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

struct DeviceSpec {
  std::optional<std::string> uid;   // absent: the UID read fails
  std::optional<std::string> name;  // absent: the name read fails
  uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
  std::optional<uint32_t> tapd;                 // absent: the read fails
  std::optional<PrivateValue> composition;      // absent: the composition read fails
  std::vector<uint32_t> input_buffers;          // channels of each input stream buffer
  std::vector<uint32_t> output_buffers;         // channels of each output stream buffer
  SideTiming input_timing;
  SideTiming output_timing;
  std::optional<uint32_t> buffer_frames = 512;
  std::optional<double> nominal_rate = 48000.0;
};

// Back to an empty system: no devices, no defaults, no faults, stepped I/O, the real
// clock. Listeners, units and their caches stay (they belong to whoever made them).
void reset();

AudioObjectID add_device(DeviceSpec spec);  // posts a device-list notification
// Posts a device-list notification, and a default-device one when the device was a default
// (the default then becomes none).
void remove_device(AudioObjectID id);
void set_default_input(AudioObjectID id);   // 0 = none; posts a notification
void set_default_output(AudioObjectID id);  // 0 = none; posts a notification
void set_alive(AudioObjectID id, bool alive);  // a dead device reads as not alive and runs no I/O
// The device reads as alive `reads` more times, then dies as set_alive(id, false) makes it.
void die_after_alive_reads(AudioObjectID id, uint32_t reads);
// Delivers these addresses to the listeners of `object` in one notification.
void notify(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
// Waits until every posted notification has been delivered.
void flush_notifications();

// Faults of the property calls, until reset.
void fail_property(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   OSStatus status);
void fail_property_size(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                        OSStatus status);
// The read succeeds but writes 2 bytes fewer than the property holds.
void short_property(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope);
// The stream configuration of one side, as raw bytes (replaces what the buffers say).
void set_stream_configuration_bytes(AudioObjectID device, AudioObjectPropertyScope scope,
                                    std::vector<uint8_t> bytes);
void fail_listener_registration(AudioObjectPropertySelector selector, OSStatus status);
// Slow listing: reads of the device list block until released.
void hold_listing();
void release_listing();
void wait_listing_blocked();  // until some lister is blocked
int blocked_listers();        // how many are blocked now
// Slow units: starting a unit (an open) or stopping one (a close) blocks until released.
enum class HeldUnitCall { Start, Stop };
void hold_unit_call(HeldUnitCall call);
void release_unit_call(HeldUnitCall call);
void wait_unit_call_blocked(HeldUnitCall call);  // until some caller is blocked in it
// Until no caller is blocked in a held listing or unit call.
void wait_no_blocked_callers();

// Faults of the unit calls. `times` < 0: until reset.
enum class UnitCall { InstanceNew, Initialize, Start, Render };
void fail_unit_call(UnitCall call, OSStatus status, int times = -1);
void fail_unit_set_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
                            int times = -1);
void fail_unit_get_property(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, OSStatus status,
                            int times = -1);
void remove_component(UInt32 subtype);  // a missing unit kind
void mismatch_format_read_back(bool on);  // stream formats read back one hertz off
// A stuck callback: the next input render blocks inside the unit's input callback until
// release_stuck.
void stick_next_input_render();
void wait_until_stuck();
void release_stuck();
void set_render_buffer_count(UInt32 count);  // buffers in each render call's list (1)

// I/O of started units.
enum class IoMode { Stepped, Threaded };
void set_io_mode(IoMode mode);  // applies to units started afterwards
void set_io_slice_frames(uint32_t frames);  // frames per cycle of an I/O thread (480)
void feed(AudioObjectID input_device, std::span<const int16_t> samples);  // what the microphone hears
std::vector<int16_t> take_played(AudioObjectID output_device);  // what was played since the last take
bool last_render_silent(AudioObjectID output_device);  // silence flag of the last render
// One I/O cycle of `frames` frames for every stepped running unit: its input callback,
// then its render callback. Answers how many units ran.
size_t run_io_cycle(uint32_t frames);

struct Stats {
  uint64_t instances_created = 0;
  uint64_t instances_disposed = 0;
  uint64_t units_started = 0;
  uint64_t units_running = 0;
  uint64_t listeners = 0;
  AudioObjectID last_output_device = 0;  // the output device of the last unit started
  AudioObjectID last_input_device = 0;   // its input device (0 for an output-only unit)
  UInt32 last_bypass = 0;                // the bypass value of the last unit started
};
Stats stats();

// The clock host_now and host_sleep use: virtual time moves only when someone sleeps.
void use_virtual_clock(bool on);

// Scheduling.
void set_timebase(uint32_t numer, uint32_t denom);
void fail_timebase(kern_return_t result);
void fail_thread_policy(kern_return_t result);
struct PolicyCall {
  thread_policy_flavor_t flavor;
  mach_msg_type_number_t count;
  thread_time_constraint_policy_data_t policy;
};
std::optional<PolicyCall> last_thread_policy();

// Reference-counted values (for tests of the value reads).
size_t cf_live_objects();
CFStringRef make_string(std::string_view utf8);
CFNumberRef make_number(int64_t value);
CFNumberRef make_number(double value);
CFBooleanRef make_boolean(bool value);
// Retains keys and values; the caller keeps its own references.
CFDictionaryRef make_dictionary(std::span<const std::pair<CFTypeRef, CFTypeRef>> entries);

}  // namespace tovrek::audio::platform::sim
