#pragma once
// The pump: every 20 ms, on an absolute grid, it applies the engine's commands, checks the
// devices are alive, hands each attached client its captured audio at the client's rate,
// mixes the clients' playback for the speaker, plays the ring and writes the device rings.
// It is owned by the pump thread alone; the engine reaches it only through commands.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tovrek-audio/close_token.hpp"
#include "tovrek-audio/convert_queue.hpp"
#include "tovrek-audio/pump_shared.hpp"

namespace tovrek::audio {

inline constexpr Duration kPumpPeriod = Duration::from_millis(20);
// Frames of one pump period at `rate` Hz, rounded down.
constexpr uint32_t frames_per_period(uint32_t rate) {
  return static_cast<uint32_t>(uint64_t{rate} * kPumpPeriod.as_nanos() / Duration::kNanosPerSecond);
}

class Pump {
 public:
  Pump(CommandChannel::Receiver commands, std::shared_ptr<PumpShared> shared, std::unique_ptr<TransmitSink> sink,
       StackClock stack_clock, std::shared_ptr<const TimeConstraintHook> time_constraint, uint32_t device_rate);
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump();

  // One step of the grid.
  void step();
  bool stopped() const { return stop_; }
  // The whole life of the pump thread on the platform's monotonic clock, then the ending.
  void run(ReplyChannel::Sender reply, SharedCloseToken token);
  // The ending: the answer (sink and clients) on `reply`, then the devices closed here, microphone,
  // speaker, ringer; then the token finished.
  void finish(ReplyChannel::Sender& reply, const SharedCloseToken& token);

  std::vector<uint64_t> client_ids() const;

 private:
  struct ClientEntry {
    ConvertQueue capture_queue;
    ConvertQueue playback_queue;
    std::vector<int16_t> frame;
    std::unique_ptr<DeviceClient> client;
    SharedGainMeter send_meter;
    SharedGainMeter receive_meter;
    uint64_t id = 0;
    uint32_t client_rate = 0;
    uint32_t mic_rate = 0;
    uint32_t speaker_rate = 0;
  };

  class ForwardSink final : public PacketSink {
   public:
    explicit ForwardSink(Pump& p) : pump_(p) {}
    void deliver(uint64_t id, const OutgoingAudioPacket& packet) override;

   private:
    Pump& pump_;
  };

  void apply(PumpCommand command);
  void attach(PumpCommand::Attach a);
  void set_device(PumpCommand::SetDevice d);
  void liveness();
  void refresh_clients();
  void capture();
  void playback();
  void ring_on_ringer();
  bool render_ring(uint32_t rate, std::span<int16_t> block);
  void remove_gone_clients(std::vector<uint64_t>& ids);
  uint32_t mic_rate() const;
  uint32_t speaker_rate() const;
  Duration render_delay() const;

  CommandChannel::Receiver commands_;
  std::vector<ClientEntry> clients_;
  std::vector<int16_t> capture_scratch_;
  std::vector<int32_t> mix_;
  std::vector<int16_t> out_;
  std::vector<int16_t> ring_scratch_;
  std::optional<RingTone> ring_;
  std::shared_ptr<PumpShared> shared_;
  std::unique_ptr<TransmitSink> transmit_sink_;
  StackClock stack_clock_;
  std::unique_ptr<CaptureDevice> microphone_;
  std::unique_ptr<PlaybackDevice> speaker_;
  std::unique_ptr<PlaybackDevice> ringer_;
  std::shared_ptr<const TimeConstraintHook> time_constraint_;
  uint32_t device_rate_;
  bool stop_ = false;
  std::array<uint64_t, 3> serials_{};  // of the devices installed now, per role
  std::vector<uint64_t> gone_;
  ForwardSink sink_{*this};
};

}  // namespace tovrek::audio
