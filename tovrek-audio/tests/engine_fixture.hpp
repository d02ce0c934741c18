#pragma once
// The audio engine over the platform backend on the simulated system: built-in microphone
// and speaker as the system defaults, the pump on the virtual clock (it never sleeps in real
// time), and helpers that poll the engine until something happened. The engine's own waits
// for its helper threads run in real time and are bounded by the probe wait, kept short.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine_fakes.hpp"
#include "simulated_system.hpp"
#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/core_audio_backend.hpp"
#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio::testing {

// The platform backend with other capabilities: microphone and speaker opened apart, and
// per role whether it may run on a chosen device.
class SplitBackend final : public AudioBackend {
 public:
  explicit SplitBackend(bool pairs, std::array<bool, 3> explicit_device = {true, true, true})
      : inner_(CoreAudioBackend::create()), pairs_(pairs), explicit_(explicit_device) {}
  Result<std::vector<PlatformDevice>, std::string> list_devices() override { return inner_->list_devices(); }
  HotplugChange poll_change() override { return inner_->poll_change(); }
  CaptureResult open_microphone(std::optional<std::string> key, uint64_t frames, uint32_t rate) override {
    return inner_->open_microphone(std::move(key), frames, rate);
  }
  PlaybackResult open_speaker(std::optional<std::string> key, uint64_t frames, uint32_t rate) override {
    return inner_->open_speaker(std::move(key), frames, rate);
  }
  PlaybackResult open_ringer(std::optional<std::string> key, uint64_t frames, uint32_t rate) override {
    return inner_->open_ringer(std::move(key), frames, rate);
  }
  DuplexResult open_duplex(std::optional<std::string> mic, std::optional<std::string> speaker, uint64_t frames,
                           uint32_t rate) override {
    return inner_->open_duplex(std::move(mic), std::move(speaker), frames, rate);
  }
  bool pairs_microphone_and_speaker() const override { return pairs_; }
  bool takes_explicit_device(AudioRole role) const override { return explicit_[static_cast<size_t>(role)]; }
  void set_system_echo_cancellation(bool on) override { inner_->set_system_echo_cancellation(on); }
  std::shared_ptr<const TimeConstraintHook> time_constraint_hook() const override { return nullptr; }
  bool finds_nothing_to_open(const std::optional<std::string>& mic, const std::optional<std::string>& speaker) override {
    return inner_->finds_nothing_to_open(mic, speaker);
  }

 private:
  std::unique_ptr<CoreAudioBackend> inner_;
  bool pairs_;
  std::array<bool, 3> explicit_;
};

inline sim::DeviceSpec headset_spec(std::string uid, std::string name) {
  sim::DeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.input_buffers = {1};
  d.output_buffers = {2};
  return d;
}

// Bounds of the engine's waits in these tests: long enough never to run out on a loaded
// machine when nothing is stuck, and short where a test waits for one to run out.
inline constexpr Duration kGenerousWait = Duration::from_secs(5);
inline constexpr Duration kShortWait = Duration::from_millis(150);

class EngineOnSimulator : public SimulatedSystem {
 protected:
  void SetUp() override {
    SimulatedSystem::SetUp();
    sim::use_virtual_clock(true);
  }
  void TearDown() override {
    release_all();
    engine.reset();
    sim::wait_no_blocked_callers();
    SimulatedSystem::TearDown();
  }
  static void release_all() {
    sim::release_listing();
    sim::release_unit_call(sim::HeldUnitCall::Start);
    sim::release_unit_call(sim::HeldUnitCall::Stop);
  }

  AudioEngineConfig config(bool manual, Duration probe_wait) {
    AudioEngineConfig c;
    c.manual_activation = manual;
    c.probe_wait = probe_wait;
    return c;
  }
  void make(bool manual = true, Duration probe_wait = kGenerousWait) {
    make_with(CoreAudioBackend::create(), config(manual, probe_wait));
  }
  void make_with(std::unique_ptr<AudioBackend> backend, AudioEngineConfig c) {
    engine = std::make_unique<AudioEngine>(std::move(backend), c, std::make_unique<RecordingSink>(sink),
                                           [] { return platform::host_now(); });
  }

  std::vector<AudioEvent> events() {
    std::vector<AudioEvent> out;
    while (auto e = engine->next_event()) out.push_back(*e);
    return out;
  }
  // Polls until `done` holds; gives up after a real-time limit that only a fault reaches.
  template <typename F>
  bool poll_until(F done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      engine->poll();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();  // lets the open thread answer
    }
  }
  // Polls until no open is in flight or queued; the events are collected meanwhile.
  std::vector<AudioEvent> settle() {
    std::vector<AudioEvent> seen;
    EXPECT_TRUE(poll_until([&] {
      for (auto e : events()) seen.push_back(e);
      return !engine->open_in_flight() && engine->open_requests().empty();
    }));
    return seen;
  }
  uint32_t id_of(const std::string& key) const {
    for (const auto& e : engine->device_list())
      if (e.key == key) return e.id;
    return 0;
  }
  static AudioEvent opened(uint32_t device, AudioRole role, uint8_t origin = 1) {
    return {device, AudioEventKind::Opened, static_cast<uint8_t>(role), origin};
  }
  static AudioEvent failed(AudioRole role, uint8_t origin = 1) {
    return {0, AudioEventKind::OpenFailed, static_cast<uint8_t>(role), origin};
  }

  std::shared_ptr<SinkRecord> sink = std::make_shared<SinkRecord>();
  std::unique_ptr<AudioEngine> engine;
};

}  // namespace tovrek::audio::testing
