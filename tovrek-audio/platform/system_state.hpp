#pragma once
// Internal state of the simulated audio system, shared by its property, unit and
// scheduling parts. One mutex guards all of it; no platform callback runs under it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tovrek-audio/platform/simulator.hpp"

namespace tovrek::audio::platform {

struct SimComponent {
  UInt32 subtype;
};

struct SimUnit {
  UInt32 subtype = 0;
  bool initialized = false;
  bool running = false;
  UInt32 enable_input = 0;
  UInt32 enable_output = 1;
  AudioObjectID device[2] = {0, 0};  // set explicitly; 0 follows the system default
  UInt32 bypass = 0;
  UInt32 max_frames = 1156;
  std::map<std::pair<AudioUnitScope, AudioUnitElement>, AudioStreamBasicDescription> formats;
  AURenderCallbackStruct render{};
  AURenderCallbackStruct input{};
  sim::IoMode mode = sim::IoMode::Stepped;
  std::thread io;
  uint64_t generation = 0;
  bool in_cycle = false;
  bool stuck = false;
};

namespace detail {

struct Device {
  AudioObjectID id = 0;
  sim::DeviceSpec spec;
  bool alive = true;
  std::optional<uint32_t> alive_reads_left;  // reads of the alive property before it dies
  AudioObjectID input_stream = 0;
  AudioObjectID output_stream = 0;
  std::optional<std::vector<uint8_t>> input_slay;
  std::optional<std::vector<uint8_t>> output_slay;
  std::deque<int16_t> source;
  std::vector<int16_t> played;
  bool last_silent = false;
};

enum class PropertyFaultKind { Data, Size, Short };
struct PropertyFault {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  PropertyFaultKind kind;
  OSStatus status;
};

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client;
};

struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};

enum class UnitFaultKind { Call, Set, Get };
struct UnitFault {
  UnitFaultKind kind;
  sim::UnitCall call;
  AudioUnitPropertyID id;
  AudioUnitScope scope;
  AudioUnitElement element;
  OSStatus status;
  int times;
};

struct System {
  std::mutex m;
  std::condition_variable cv;

  std::vector<Device> devices;
  AudioObjectID next_id = 100;  // never reused, also across resets
  AudioObjectID default_input = 0;
  AudioObjectID default_output = 0;

  std::vector<PropertyFault> property_faults;
  std::map<AudioObjectPropertySelector, OSStatus> listener_faults;
  bool listing_held = false;
  int listing_blocked = 0;
  bool unit_start_held = false;
  bool unit_stop_held = false;
  int unit_start_blocked = 0;
  int unit_stop_blocked = 0;

  std::vector<Listener> listeners;
  std::deque<Notification> queue;
  bool delivering = false;
  std::thread notifier;
  bool quit = false;

  std::set<UInt32> removed_components;
  std::vector<UnitFault> unit_faults;
  bool format_mismatch = false;
  bool stick_next = false;
  bool stuck = false;
  bool release_stuck = false;
  UInt32 render_buffers = 1;
  sim::IoMode io_mode = sim::IoMode::Stepped;
  uint32_t io_slice_frames = 480;
  std::set<SimUnit*> units;
  sim::Stats stats;

  mach_timebase_info_data_t timebase{1, 1};
  kern_return_t timebase_result = KERN_SUCCESS;
  kern_return_t policy_result = KERN_SUCCESS;
  std::optional<sim::PolicyCall> last_policy;

  ~System();
};

System& system();
Device* find_device(System& s, AudioObjectID id);  // under the mutex
// Posts a notification; starts nothing (the notifier starts with the first listener).
void post(System& s, AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses);
// Takes a matching fault with a count, consuming one use. 0 when none matches.
OSStatus take_unit_fault(System& s, UnitFaultKind kind, sim::UnitCall call, AudioUnitPropertyID id = 0,
                         AudioUnitScope scope = 0, AudioUnitElement element = 0);
// The device element 0 (output) or 1 (input) of a unit plays on: the one set when it still
// exists, else the system default.
AudioObjectID effective_device(System& s, const SimUnit& u, AudioUnitElement element);
void reset_units(System& s);  // unit-side part of sim::reset, under the mutex
// Blocks while the unit call is held (the lock is `s.m`, held).
void wait_while_held(System& s, std::unique_lock<std::mutex>& lk, sim::HeldUnitCall call);
void name_thread(const char* name);

}  // namespace detail
}  // namespace tovrek::audio::platform
