#include "tovrek-audio/audio_engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.hpp"
#include "tovrek-audio/platform/host_clock.hpp"
#include "tovrek-audio/platform/simulator.hpp"
#include "tovrek-audio/stack_link.hpp"

namespace tovrek::audio {
namespace {

namespace sim = platform::sim;
using testing::client_of;
using testing::ClientRecord;
using testing::RecordingSink;
using testing::SinkRecord;

class NoDeviceBackend final : public AudioBackend {
 public:
  Result<std::vector<PlatformDevice>, std::string> list_devices() override { return std::vector<PlatformDevice>{}; }
  HotplugChange poll_change() override { return HotplugChange::None; }
  CaptureResult open_microphone(std::optional<std::string>, uint64_t, uint32_t) override {
    return make_unexpected(AudioError::no_device());
  }
  PlaybackResult open_speaker(std::optional<std::string>, uint64_t, uint32_t) override {
    return make_unexpected(AudioError::no_device());
  }
  PlaybackResult open_ringer(std::optional<std::string>, uint64_t, uint32_t) override {
    return make_unexpected(AudioError::no_device());
  }
  DuplexResult open_duplex(std::optional<std::string>, std::optional<std::string>, uint64_t, uint32_t) override {
    return {make_unexpected(AudioError::no_device()), make_unexpected(AudioError::no_device())};
  }
  bool pairs_microphone_and_speaker() const override { return true; }
  bool takes_explicit_device(AudioRole r) const override { return r != AudioRole::Microphone; }
  void set_system_echo_cancellation(bool on) override { *echo = on; }
  std::shared_ptr<const TimeConstraintHook> time_constraint_hook() const override { return nullptr; }
  std::shared_ptr<bool> echo = std::make_shared<bool>(true);
};

// The engine with its pump on the virtual clock (the pump never sleeps in real time).
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    sim::use_virtual_clock(true);
  }
  void TearDown() override {
    engine.reset();
    sim::reset();
  }
  void make(bool manual, Duration probe_wait = Duration::from_secs(3)) {
    AudioEngineConfig c;
    c.manual_activation = manual;
    c.probe_wait = probe_wait;
    auto backend = std::make_unique<NoDeviceBackend>();
    echo = backend->echo;
    c.system_echo_cancellation = false;
    engine = std::make_unique<AudioEngine>(std::move(backend), c, std::make_unique<RecordingSink>(sink),
                                           [] { return platform::host_now(); });
  }
  static std::shared_ptr<ClientRecord> record() {
    auto r = std::make_shared<ClientRecord>();
    r->rate = 48000;
    r->frame = 960;
    return r;
  }
  static void wait_captures(const std::shared_ptr<ClientRecord>& r, size_t n) {
    while (r->with([&] { return r->captures.size(); }) < n) std::this_thread::yield();
  }

  std::shared_ptr<SinkRecord> sink = std::make_shared<SinkRecord>();
  std::shared_ptr<bool> echo;
  std::unique_ptr<AudioEngine> engine;
};

TEST(EngineConfig, ProbeWaitAndRateDefaults) {
  auto c = AudioEngineConfig::from_settings(0, 0, false, true);
  EXPECT_EQ(c.probe_wait, Duration::from_secs(3));
  EXPECT_EQ(c.device_rate_hz, 48000u);
  c = AudioEngineConfig::from_settings(1500, 44100, true, false);
  EXPECT_EQ(c.probe_wait.secs(), 1u);
  EXPECT_EQ(c.probe_wait.subsec_nanos(), 500000000u);
  EXPECT_EQ(c.device_rate_hz, 44100u);
  EXPECT_TRUE(c.manual_activation);
  EXPECT_FALSE(c.system_echo_cancellation);
}

TEST(EngineTexts, ErrorsReadAsTheExportsShowThem) {
  EXPECT_EQ(to_string(AudioError::refused(kPumpStartRefusal)),
            "the platform refused the device: the pump's thread could not start");
  EXPECT_EQ(to_string(AudioError::no_device()), "there is no device to open in that direction");
  EXPECT_EQ(to_string(AudioError::timed_out()),
            "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on "
            "it");
}

TEST(EngineEvents, PackedBitsRoundTrip) {
  AudioEvent e{7, AudioEventKind::DefaultChanged, 1, 0};
  EXPECT_EQ(e.pack(), (uint64_t{1} << 32) | (uint64_t{1} << 40) | 7);
  EXPECT_EQ(AudioEvent::unpack(e.pack()), e);
  AudioEvent o{0xFFFFFFFF, AudioEventKind::OpenFailed, 2, 1};
  EXPECT_EQ(o.pack(), 0xFFFFFFFFull | (uint64_t{5} << 32) | (uint64_t{2} << 40) | (uint64_t{1} << 48));
  EXPECT_EQ(AudioEvent::unpack(o.pack()), o);
}

TEST_F(Engine, CreationTellsTheBackendTheEchoChoiceAndReadsItsCapabilities) {
  make(true);
  EXPECT_FALSE(*echo);
  EXPECT_TRUE(engine->pairs_microphone_and_speaker());
  EXPECT_FALSE(engine->takes_explicit_device(AudioRole::Microphone));
  EXPECT_TRUE(engine->takes_explicit_device(AudioRole::Ringer));
  EXPECT_FALSE(engine->pump_running());
  EXPECT_EQ(engine->timing(), AudioTiming{});
}

TEST_F(Engine, EventsComeOutInTheOrderQueued) {
  make(true);
  EXPECT_EQ(engine->next_event(), std::nullopt);
  engine->queue_event({0, AudioEventKind::DevicesChanged, 0, 0});
  engine->queue_event({3, AudioEventKind::Opened, 1, 1});
  EXPECT_EQ(engine->next_event()->change, AudioEventKind::DevicesChanged);
  EXPECT_EQ(engine->next_event()->device, 3u);
  EXPECT_EQ(engine->next_event(), std::nullopt);
}

TEST_F(Engine, MetersAreMadeOncePerIdUntilForgotten) {
  make(true);
  MeterPair a = engine->meters_for(4);
  EXPECT_EQ(a.send->window(), 4800u);
  EXPECT_EQ(a.send->gain(), kUnityGain);
  EXPECT_EQ(engine->meters_for(4).send, a.send);
  engine->forget_call(4);
  EXPECT_NE(engine->meters_for(4).send, a.send);
}

TEST_F(Engine, ManualActivationKeepsClientsPendingUntilActivate) {
  make(true);
  auto first = record();
  auto second = record();
  ASSERT_TRUE(engine->attach(1, client_of(first)).has_value());
  ASSERT_TRUE(engine->attach(1, client_of(second)).has_value());
  EXPECT_FALSE(engine->pump_running());
  EXPECT_EQ(engine->attached(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(engine->pending_client_ids(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(engine->open_requests().empty());

  // No device opens here: the pump runs all the same.
  EXPECT_EQ(engine->activate(), make_unexpected(AudioError::no_device()));
  EXPECT_TRUE(engine->pump_running());
  EXPECT_EQ(engine->pump_epoch(), 1u);
  EXPECT_TRUE(engine->pending_client_ids().empty());
  wait_captures(second, 3);
  EXPECT_TRUE(first->with([&] { return first->captures.empty(); }));
  EXPECT_TRUE(engine->activate().has_value());  // already running: nothing new starts
  EXPECT_EQ(engine->pump_epoch(), 1u);
}

TEST_F(Engine, AutomaticAttachStartsThePumpAndTheLastDetachStopsIt) {
  make(false);
  auto a = record();
  a->packet = {1, 2};
  ASSERT_TRUE(engine->attach(9, client_of(a)).has_value());
  EXPECT_TRUE(engine->pump_running());
  EXPECT_FALSE(engine->has_transmit_sink());
  ASSERT_TRUE(engine->open_in_flight());
  EXPECT_EQ(engine->pending_open()->requests,
            (std::vector<OpenRequest>{{EventOrigin::Engine, AudioRole::Microphone, AudioEventKind::Opened, 0},
                                      {EventOrigin::Engine, AudioRole::Speaker, AudioEventKind::Opened, 1}}));
  wait_captures(a, 2);
  {
    std::lock_guard lk(sink->m);
    ASSERT_FALSE(sink->packets.empty());
    EXPECT_EQ(sink->packets[0].first, 9u);
  }
  engine->detach(9);
  EXPECT_FALSE(engine->pump_running());
  EXPECT_TRUE(engine->has_transmit_sink());  // handed back in the pump's answer
  EXPECT_TRUE(engine->attached().empty());
  EXPECT_TRUE(engine->pending_client_ids().empty());
  EXPECT_TRUE(engine->open_requests().empty());
  EXPECT_FALSE(engine->open_in_flight());
  EXPECT_EQ(engine->next_event(), std::nullopt);  // the abandoned open reports nothing
}

TEST_F(Engine, DetachOfAnUnknownIdWithNothingAttachedClosesTheDevices) {
  make(false);
  engine->set_ringing(true);
  (void)engine->activate();  // opens nothing on this backend
  ASSERT_TRUE(engine->pump_running());
  engine->detach(99);
  EXPECT_TRUE(engine->pump_running());  // still ringing
  engine->set_ringing(false);
  engine->detach(99);
  EXPECT_FALSE(engine->pump_running());
}

TEST_F(Engine, DeactivateTakesTheClientsBackAndActivateHandsThemToANewPump) {
  make(true);
  auto a = record();
  auto b = record();
  engine->attach(1, client_of(a));
  engine->attach(2, client_of(b));
  (void)engine->activate();  // opens nothing on this backend
  ASSERT_TRUE(engine->pump_running());
  wait_captures(b, 1);
  engine->deactivate();
  EXPECT_FALSE(engine->pump_running());
  EXPECT_EQ(engine->pending_client_ids(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(engine->attached(), (std::vector<uint64_t>{1, 2}));
  size_t before = b->with([&] { return b->captures.size(); });
  (void)engine->activate();  // opens nothing on this backend
  ASSERT_TRUE(engine->pump_running());
  EXPECT_EQ(engine->pump_epoch(), 2u);
  wait_captures(b, before + 2);
  engine->deactivate();
  // A second deactivate with no pump only reaps finished close tokens.
  engine->deactivate();
  EXPECT_TRUE(engine->close_tokens().empty());
}

TEST_F(Engine, AGoneClientLeavesAttachedButKeepsItsMeters) {
  make(true);
  MeterPair m = engine->meters_for(5);
  engine->attach(5, std::make_unique<AudioStackLink>());  // no session: gone at once
  engine->attach(6, client_of(record()));
  (void)engine->activate();  // opens nothing on this backend
  ASSERT_TRUE(engine->pump_running());
  while (engine->attached().size() != 1) {
    engine->poll();
    std::this_thread::yield();
  }
  EXPECT_EQ(engine->attached(), (std::vector<uint64_t>{6}));
  EXPECT_EQ(engine->meters_for(5).send, m.send);
}

TEST_F(Engine, ClosingDoesNotHangOnAPumpBlockedInTheTransmitCallback) {
  // The host's transmit callback waits for the lock the closing caller holds: the close
  // gives up after the probe wait, and the late answer is taken up by the next start.
  make(true, Duration::from_millis(50));
  std::mutex host_lock;
  std::atomic<bool> in_callback{false};
  sink->on_transmit = [&] {
    in_callback = true;
    std::lock_guard lk(host_lock);
  };
  auto a = record();
  a->packet = {1};
  engine->attach(3, client_of(a));
  {
    std::unique_lock held(host_lock);
    (void)engine->activate();  // opens nothing on this backend
    ASSERT_TRUE(engine->pump_running());
    while (!in_callback) std::this_thread::yield();
    engine->deactivate();
    EXPECT_FALSE(engine->pump_running());
    EXPECT_FALSE(engine->has_transmit_sink());
    EXPECT_TRUE(engine->pending_client_ids().empty());
  }
  {
    std::lock_guard lk(sink->m);
    sink->on_transmit = nullptr;
  }
  ASSERT_EQ(engine->close_tokens().size(), 1u);
  ASSERT_TRUE(engine->close_tokens()[0]->wait_for(Duration::from_secs(10)));
  size_t before = a->with([&] { return a->captures.size(); });
  (void)engine->activate();  // opens nothing on this backend
  ASSERT_TRUE(engine->pump_running());
  EXPECT_TRUE(engine->pump_running());
  EXPECT_EQ(engine->pump_epoch(), 2u);
  wait_captures(a, before + 2);
}

TEST_F(Engine, TimingReadsTheOpenSlots) {
  make(true);
  auto& slots = engine->slots();
  slots[0].key = "mic";
  slots[0].rate = 16000;
  slots[0].latency = Duration::from_millis(10);
  slots[0].echo_cancelling = true;
  slots[1].key = "spk";
  slots[1].rate = 48000;
  slots[1].latency = Duration::from_millis(5);
  AudioTiming t = engine->timing();
  EXPECT_TRUE(t.microphone_open);
  EXPECT_EQ(t.microphone_rate, 16000u);
  EXPECT_EQ(t.speaker_rate, 48000u);
  EXPECT_EQ(t.render_delay, Duration::from_millis(15));
  EXPECT_TRUE(t.microphone_echo_cancelling);
  EXPECT_FALSE(t.pump_running);
  slots[0] = RoleSlot{};
  t = engine->timing();
  EXPECT_EQ(t.render_delay, Duration::from_millis(5));
  EXPECT_FALSE(t.microphone_echo_cancelling);
}

TEST_F(Engine, ADistinctRingerNeedsItsOwnSelection) {
  make(false);
  EXPECT_FALSE(engine->distinct_ringer_selected());
  engine->selected()[2] = 4;
  EXPECT_TRUE(engine->distinct_ringer_selected());
  engine->selected()[1] = 4;
  EXPECT_FALSE(engine->distinct_ringer_selected());
  engine->selected()[1] = 3;
  engine->attach(1, client_of(record()));
  ASSERT_TRUE(engine->open_in_flight());
  ASSERT_EQ(engine->pending_open()->requests.size(), 3u);
  EXPECT_EQ(engine->pending_open()->requests[2],
            (OpenRequest{EventOrigin::Engine, AudioRole::Ringer, AudioEventKind::Opened, 2}));
}

}  // namespace
}  // namespace tovrek::audio
