#pragma once
// The audio device engine of one device-mode stack: the device list, which device each role
// (microphone, speaker, ringer) runs on, the ids whose audio flows through the devices, the
// pump thread that moves it, the per-id meters, the engine-wide gains and the queue of
// audio-device events. Every operation runs with the engine's mutex held (the caller's).
// Platform calls that can block stay off that thread: listing and opening run on helper
// threads, closing on the thread that holds the devices, and every wait for a helper ends
// after the probe wait.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/audio_event.hpp"
#include "tovrek-audio/close_token.hpp"
#include "tovrek-audio/device_answer.hpp"
#include "tovrek-audio/device_entry.hpp"
#include "tovrek-audio/open_thread.hpp"
#include "tovrek-audio/pump_shared.hpp"
#include "tovrek-audio/shared_backend.hpp"

namespace tovrek::audio {

inline constexpr char kPumpStartRefusal[] = "the pump's thread could not start";
inline constexpr char kOpenThreadStartRefusal[] = "the thread that opens the devices could not start";
inline constexpr char kOpenThreadSilentEnd[] = "the thread opening the devices ended without an answer";

struct AudioEngineConfig {
  Duration probe_wait = Duration::from_secs(3);
  uint32_t device_rate_hz = 48000;
  bool manual_activation = false;
  bool system_echo_cancellation = true;

  // From the stack's settings: 0 ms waits 3 s, a rate of 0 is 48000 Hz.
  static AudioEngineConfig from_settings(uint64_t audio_probe_ms, uint32_t audio_device_rate_hz,
                                         bool manual_activation, bool system_echo_cancellation);
};

struct RoleSlot {
  std::optional<std::string> key;  // absent: the role is closed
  Duration latency;
  SharedGainMeter meter;
  uint64_t frames = 0;
  uint32_t rate = 0;
  bool echo_cancelling = false;
};

struct PumpHandle {
  CommandChannel::Sender commands;
  ReplyChannel::Receiver reply;
  SharedCloseToken close_token;
  std::shared_ptr<PumpShared> shared;
};

// The device-opening thread in flight.
struct PendingOpen {
  OpenAnswerChannel::Receiver answer;
  std::vector<OpenRequest> requests;
  std::chrono::steady_clock::time_point launched;
  SharedCloseToken close_token;
  uint64_t pump_epoch = 0;
  bool timeout_reported = false;
};

struct EngineGain {
  uint16_t gain = kUnityGain;
  bool muted = false;
};

struct AudioTiming {
  bool microphone_open = false;
  uint32_t microphone_rate = 0;
  bool speaker_open = false;
  uint32_t speaker_rate = 0;
  Duration render_delay;
  bool pump_running = false;
  bool microphone_echo_cancelling = false;
  bool operator==(const AudioTiming&) const = default;
};

struct MeterPair {
  SharedGainMeter send;     // microphone side
  SharedGainMeter receive;  // speaker side
};

// What AudioEngine::select answers; the exports word the refusals.
enum class SelectOutcome : uint8_t {
  NoSuchDevice = 0,      // no row has that id
  NoChannels = 1,        // no channels in the role's direction
  NotPresent = 2,        // listed but not plugged in
  NoExplicitDevice = 3,  // the backend cannot put the role on a chosen device
  Accepted = 255,        // also when nothing changed
};

class AudioEngine {
 public:
  AudioEngine(std::unique_ptr<AudioBackend> backend, AudioEngineConfig config,
              std::unique_ptr<TransmitSink> transmit_sink, StackClock stack_clock);
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  // The engine's end: the devices are closed with the probe wait.
  ~AudioEngine();

  // Activation, attachment and the synchronous open.
  Result<void, AudioError> activate();
  Result<void, AudioError> open_devices();
  Result<void, AudioError> attach(uint64_t id, std::unique_ptr<DeviceClient> client);
  // True when an attach now would start the devices (automatic mode, no pump running, a
  // transmit sink) and the platform lists no device for the microphone or the speaker.
  // Asked on a probe thread; false when the platform does not answer within the probe wait.
  // Opens and attaches nothing; attach itself still attaches and reports a failed open as
  // events.
  bool finds_nothing_to_open();
  void detach(uint64_t id);
  void forget_call(uint64_t id);
  MeterPair meters_for(uint64_t id);
  void flush_pending_clients();
  void close_ringer();

  // Closing.
  void close_devices(std::optional<Duration> wait);
  void close_wait();
  void deactivate();

  // The device list.
  Result<std::vector<AudioDeviceEntry>, AudioError> devices();
  Result<std::vector<AudioDeviceEntry>, AudioError> refresh();
  void merge_devices(std::vector<PlatformDevice> listing);
  PlaybackResult open_output_role(AudioRole role);
  DuplexResult open_pair();
  CaptureResult open_microphone_alone();

  // Installing opens and moving roles between devices.
  Result<void, AudioError> install_device(AudioRole role, DeviceAnswer answer, EventOrigin origin,
                                          AudioEventKind change, uint8_t detail, bool skip_listing);
  void reopen_role(AudioRole role, EventOrigin origin, AudioEventKind change, uint8_t detail, bool deferred);
  void reopen_ringer(EventOrigin origin);
  void follow_selection(bool deferred);

  // The device-opening thread and the engine's poll.
  void request_open(const std::vector<OpenRequest>& requests);
  bool settle_open();
  void accept_open_answer(PendingOpen pending, OpenAnswer answer);
  void fail_requests(const std::vector<OpenRequest>& requests, const AudioError& error);
  void spawn_open();
  void poll();
  std::optional<AudioEvent> next_event();

  // Controls.
  SelectOutcome select(AudioRole role, uint32_t id);
  uint32_t running_device(AudioRole role) const;
  uint16_t level(uint8_t direction) const;
  void set_gain(uint8_t direction, uint16_t gain);
  void set_muted(uint8_t direction, bool muted);
  std::optional<uint16_t> call_level(uint64_t id, uint8_t direction) const;
  std::optional<uint16_t> call_gain(uint64_t id, uint8_t direction) const;
  uint8_t call_muted(uint64_t id, uint8_t direction) const;  // 2 for an unknown id
  bool call_set_gain(uint64_t id, uint8_t direction, uint16_t gain);
  bool call_set_muted(uint64_t id, uint8_t direction, bool muted);
  std::optional<MeterPair> call_meters(uint64_t id) const;
  Result<void, AudioError> ring(std::vector<int16_t> tone, uint32_t rate, bool repeat);
  void stop_ringing();
  void set_system_echo_cancellation(bool on);

  AudioTiming timing() const;

  // State, for the exports and for tests.
  void queue_event(AudioEvent e) { events_.push_back(e); }
  bool pump_running() const { return pump_.has_value(); }
  uint64_t pump_epoch() const { return pump_epoch_; }
  const std::vector<uint64_t>& attached() const { return attached_; }
  std::vector<uint64_t> pending_client_ids() const;
  const AudioEngineConfig& config() const { return config_; }
  bool has_transmit_sink() const { return transmit_sink_ != nullptr; }
  const std::vector<SharedCloseToken>& close_tokens() const { return close_tokens_; }
  const std::array<RoleSlot, 3>& slots() const { return slots_; }
  std::array<RoleSlot, 3>& slots() { return slots_; }
  const std::array<EngineGain, 2>& gains() const { return gains_; }
  bool pairs_microphone_and_speaker() const { return pairs_microphone_and_speaker_; }
  bool takes_explicit_device(AudioRole r) const { return takes_explicit_device_[index(r)]; }
  bool distinct_ringer_selected() const;
  const std::array<uint32_t, 3>& selected() const { return selected_; }
  std::array<uint32_t, 3>& selected() { return selected_; }
  const std::vector<OpenRequest>& open_requests() const { return open_requests_; }
  bool open_in_flight() const { return pending_open_.has_value(); }
  const PendingOpen* pending_open() const { return pending_open_ ? &*pending_open_ : nullptr; }
  const std::vector<AudioDeviceEntry>& device_list() const { return devices_; }
  bool ringing() const { return ringing_; }
  bool probed() const { return probed_; }
  uint32_t next_device_id() const { return next_device_id_; }
  void set_ringing(bool r) { ringing_ = r; }

 private:
  static constexpr size_t index(AudioRole r) { return static_cast<size_t>(r); }
  static constexpr uint8_t direction_of(AudioRole r) { return r == AudioRole::Microphone ? 0 : 1; }

  // True when a pump was started; false (nothing changed) when there is no transmit sink.
  Result<bool, AudioError> start_pump();
  void send(PumpCommand c);
  void send_device(AudioRole role, PumpCommand::Device device);
  void reclaim_late_answer();
  // Waits for the pump to have applied every command sent so far, at most kSyncWait.
  void sync_pump();
  // A selected device that is listed and present: its key; otherwise none (the default).
  std::optional<std::string> key_for(AudioRole role) const;
  uint32_t id_of_key(const std::string& key) const;
  const AudioDeviceEntry* entry_with_id(uint32_t id) const;
  // A request for the role is queued or is part of the open in flight.
  bool open_pending(AudioRole role) const;
  // Lists the devices on a probe thread and, on success, merges the listing.
  bool probe_and_merge();
  Result<std::vector<AudioDeviceEntry>, AudioError> list_now();
  void apply_direction_gain(uint8_t direction);
  const SharedGainMeter* call_meter(uint64_t id, uint8_t direction) const;
  // Drops `held` on a "tovrek-audio-close" thread (on this one when none can start).
  template <typename T>
  void close_on_thread(T held);
  void take_pump_answer(PumpAnswer answer);
  void handle_hotplug();
  void handle_pump_reports();

  std::optional<PumpHandle> pump_;
  std::optional<PendingOpen> pending_open_;
  std::vector<AudioDeviceEntry> devices_;
  std::vector<uint64_t> attached_;
  std::vector<AttachedClient> pending_clients_;
  std::deque<AudioEvent> events_;
  std::vector<SharedCloseToken> close_tokens_;
  std::vector<OpenRequest> open_requests_;
  std::array<RoleSlot, 3> slots_;
  AudioEngineConfig config_;
  std::array<EngineGain, 2> gains_{};
  SharedBackend backend_;
  StackClock stack_clock_;
  std::unordered_map<uint64_t, MeterPair> meters_;
  std::unique_ptr<TransmitSink> transmit_sink_;
  std::shared_ptr<const TimeConstraintHook> time_constraint_;
  uint64_t pump_epoch_ = 0;
  uint32_t next_device_id_ = 1;
  std::array<uint32_t, 3> selected_{};
  bool pairs_microphone_and_speaker_ = false;
  std::array<bool, 3> takes_explicit_device_{};
  // Raised with every SetDevice sent for the role; a loss the pump reports under an older
  // number is about a device already replaced or removed.
  std::array<uint64_t, 3> device_serials_{};
  bool probed_ = false;
  bool ringing_ = false;
  // The answer of a pump that did not answer within the probe wait; taken when it comes.
  std::optional<ReplyChannel::Receiver> late_answer_;
};

}  // namespace tovrek::audio
