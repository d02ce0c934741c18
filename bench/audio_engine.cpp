// One pump step by number of attached clients: a 48 kHz microphone block converted to each
// client's rate and captured, and each client's playback converted back and mixed for a
// 48 kHz speaker. Clients are narrowband (8 kHz, 160-sample frames) or at the device rate.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tovrek-audio/pump.hpp"

namespace tovrek::audio {
namespace {

class ToneClient final : public DeviceClient {
 public:
  ToneClient(uint32_t rate, uint64_t frame) : rate_(rate), frame_(frame) {}
  std::optional<uint32_t> rate() override { return rate_; }
  std::optional<uint64_t> frame_samples() override { return frame_; }
  Result<std::optional<OutgoingAudioPacket>, ClientGone> capture_packet(std::span<const int16_t>, Instant) override {
    return std::optional<OutgoingAudioPacket>{};
  }
  bool fill_playback(std::span<int16_t> b) override {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int16_t>((i * 37) & 0x3fff);
    return false;
  }
  bool capture(uint64_t, std::span<const int16_t> frame, Instant, PacketSink&) override {
    benchmark::DoNotOptimize(frame.data());
    return false;
  }
  void set_render_delay(Duration) override {}

 private:
  uint32_t rate_;
  uint64_t frame_;
};

// A microphone that always has one block and a speaker that always wants two.
class EndlessMicrophone final : public CaptureDevice {
 public:
  DeviceFormat format() const override { return {960, 48000}; }
  std::string device_key() const override { return "bench-mic"; }
  bool check_alive() override { return false; }
  SharedGainMeter meter() override { return make_gain_meter(4800); }
  Duration delay() const override { return {}; }
  bool read(std::span<int16_t> d) override {
    if (ready_ == 0) return false;
    --ready_;
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<int16_t>((i * 11) & 0x1fff);
    return true;
  }
  bool system_echo_cancellation() const override { return false; }
  void arm() { ready_ = 1; }

 private:
  int ready_ = 0;
};

class DrainedSpeaker final : public PlaybackDevice {
 public:
  DeviceFormat format() const override { return {960, 48000}; }
  std::string device_key() const override { return "bench-spk"; }
  bool check_alive() override { return false; }
  SharedGainMeter meter() override { return make_gain_meter(4800); }
  Duration delay() const override { return {}; }
  bool write(std::span<const int16_t> s) override {
    benchmark::DoNotOptimize(s.data());
    return true;
  }
  uint64_t queued() override { return 0; }
  uint64_t largest_slice() override { return 0; }
};

class NullSink final : public TransmitSink {
 public:
  void transmit(uint64_t, const OutgoingAudioPacket&) override {}
};

void run(benchmark::State& state, uint32_t client_rate, uint64_t frame) {
  auto [tx, rx] = CommandChannel::make();
  Pump pump(std::move(rx), std::make_shared<PumpShared>(), std::make_unique<NullSink>(), [] { return Instant{}; },
            nullptr, 48000);
  auto mic = std::make_unique<EndlessMicrophone>();
  EndlessMicrophone* mic_ptr = mic.get();
  tx.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Microphone, std::move(mic)}});
  tx.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Speaker, std::make_unique<DrainedSpeaker>()}});
  for (int64_t i = 0; i < state.range(0); ++i) {
    tx.send(PumpCommand{PumpCommand::Attach{static_cast<uint64_t>(i + 1), std::make_unique<ToneClient>(client_rate, frame),
                                            make_gain_meter(4800), make_gain_meter(4800)}});
  }
  mic_ptr->arm();
  pump.step();  // applies the commands
  for (auto _ : state) {
    mic_ptr->arm();
    pump.step();
  }
  state.counters["clients"] = static_cast<double>(state.range(0));
}

void BM_PumpStepNarrowband(benchmark::State& state) { run(state, 8000, 160); }
void BM_PumpStepDeviceRate(benchmark::State& state) { run(state, 48000, 960); }
BENCHMARK(BM_PumpStepNarrowband)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_PumpStepDeviceRate)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
}  // namespace tovrek::audio
