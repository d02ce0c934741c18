#pragma once
// The audio device engine of one device-mode stack: which ids' audio flows through the
// devices, the pump thread that moves it, the per-id meters, the engine-wide gains and the
// queue of audio-device events. Every operation runs with the engine's mutex held (the
// caller's); the pump never takes it, and no operation waits on the pump without a deadline.
#include <array>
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
#include "tovrek-audio/pump_shared.hpp"

namespace tovrek::audio {

inline constexpr char kPumpStartRefusal[] = "the pump's thread could not start";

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

class AudioEngine {
 public:
  AudioEngine(std::unique_ptr<AudioBackend> backend, AudioEngineConfig config,
              std::unique_ptr<TransmitSink> transmit_sink, StackClock stack_clock);
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;
  // The engine's end: the devices are closed with the probe wait.
  ~AudioEngine();

  Result<void, AudioError> activate();
  Result<void, AudioError> open_devices();
  Result<void, AudioError> attach(uint64_t id, std::unique_ptr<DeviceClient> client);
  void detach(uint64_t id);
  void forget_call(uint64_t id);
  MeterPair meters_for(uint64_t id);
  void flush_pending_clients();
  void close_ringer();
  // Stops the pump and takes its clients back into the pending list. `wait` bounds the wait
  // for the closing threads; the pump's answer itself is awaited at most the probe wait.
  void close_devices(std::optional<Duration> wait);
  void deactivate();
  // The pump's reports: ids whose client went away leave `attached` and the pending list.
  void take_pump_reports();

  std::optional<AudioEvent> next_event();
  void queue_event(AudioEvent e) { events_.push_back(e); }
  AudioTiming timing() const;

  // Hands a device to the pump for a role (none closes it); dropped when no pump runs.
  void send_device(AudioRole role, PumpCommand::Device device);
  void send_ring(ToneSamples samples, uint32_t rate, uint32_t repeat);
  void send_stop_ringing();

  bool pump_running() const { return pump_.has_value(); }
  uint64_t pump_epoch() const { return pump_epoch_; }
  const std::vector<uint64_t>& attached() const { return attached_; }
  std::vector<uint64_t> pending_client_ids() const;
  const AudioEngineConfig& config() const { return config_; }
  bool has_transmit_sink() const { return transmit_sink_ != nullptr; }
  const std::vector<SharedCloseToken>& close_tokens() const { return close_tokens_; }
  std::array<RoleSlot, 3>& slots() { return slots_; }
  std::array<EngineGain, 2>& gains() { return gains_; }
  bool pairs_microphone_and_speaker() const { return pairs_microphone_and_speaker_; }
  bool takes_explicit_device(AudioRole r) const { return takes_explicit_device_[static_cast<size_t>(r)]; }
  bool distinct_ringer_selected() const;
  std::array<uint32_t, 3>& selected() { return selected_; }
  const std::vector<OpenRequest>& open_requests() const { return open_requests_; }
  bool ringing() const { return ringing_; }
  bool probed() const { return probed_; }
  uint32_t next_device_id() const { return next_device_id_; }
  void set_ringing(bool r) { ringing_ = r; }

 private:
  // True when a pump was started; false (nothing changed) when a pump already holds the sink.
  Result<bool, AudioError> start_pump();
  void send(PumpCommand c);
  void reclaim_late_answer();
  void accept_answer(PumpAnswer answer);

  std::optional<PumpHandle> pump_;
  std::vector<uint64_t> attached_;
  std::vector<AttachedClient> pending_clients_;
  std::deque<AudioEvent> events_;
  std::vector<SharedCloseToken> close_tokens_;
  std::vector<OpenRequest> open_requests_;
  std::array<RoleSlot, 3> slots_;
  AudioEngineConfig config_;
  std::array<EngineGain, 2> gains_{};
  std::shared_ptr<std::mutex> backend_mutex_;
  std::shared_ptr<AudioBackend> backend_;
  StackClock stack_clock_;
  std::unordered_map<uint64_t, MeterPair> meters_;
  std::unique_ptr<TransmitSink> transmit_sink_;
  std::shared_ptr<const TimeConstraintHook> time_constraint_;
  uint64_t pump_epoch_ = 0;
  uint32_t next_device_id_ = 1;
  std::array<uint32_t, 3> selected_{};
  bool pairs_microphone_and_speaker_ = false;
  std::array<bool, 3> takes_explicit_device_{};
  bool probed_ = false;
  bool ringing_ = false;
  // The answer of a pump that did not answer within the probe wait; taken when it comes.
  std::optional<ReplyChannel::Receiver> late_answer_;
};

}  // namespace tovrek::audio
