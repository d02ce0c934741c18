#pragma once
// The pump's commands, its answer when it ends, and the small record it shares with the
// engine: the ids whose client went away, a lost flag per role and the ring-ended flag.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/channel.hpp"
#include "tovrek-audio/device_client.hpp"
#include "tovrek-audio/ring_tone.hpp"

namespace tovrek::audio {

class PumpShared {
 public:
  void report_gone(uint64_t id);
  std::vector<uint64_t> take_gone();
  // A device stopped: `serial` is the one its SetDevice carried, so that the engine can tell a
  // report about a device it has since replaced from one about the device it runs now.
  using LostReports = std::array<std::optional<uint64_t>, 3>;
  void set_lost(AudioRole role, uint64_t serial = 0) {
    std::lock_guard lk(m_);
    lost_[static_cast<size_t>(role)] = serial;
  }
  // One liveness pass's reports land together: the two halves of a duplex unit die at once,
  // and an engine that saw only one of them would re-open the pair and never report the other.
  // `installed` is the number of every role's installation the pump had applied then.
  using Installed = std::array<uint64_t, 3>;
  void set_lost(const LostReports& pass, const Installed& installed) {
    std::lock_guard lk(m_);
    for (size_t i = 0; i < pass.size(); ++i)
      if (pass[i]) lost_[i] = pass[i];
    installed_ = installed;
  }
  bool swap_lost(AudioRole role) { return take_lost(role).has_value(); }
  std::optional<uint64_t> take_lost(AudioRole role) {
    std::lock_guard lk(m_);
    return std::exchange(lost_[static_cast<size_t>(role)], std::nullopt);
  }
  struct LostPass {
    LostReports lost;
    Installed installed;
  };
  LostPass take_lost() {
    std::lock_guard lk(m_);
    return {std::exchange(lost_, LostReports{}), installed_};
  }
  void set_ring_ended() { ring_ended_.store(1); }
  bool swap_ring_ended() { return ring_ended_.exchange(0) != 0; }

 private:
  std::mutex m_;
  std::vector<uint64_t> gone_;
  LostReports lost_{};
  Installed installed_{};
  std::atomic<uint8_t> ring_ended_{0};
};

struct PumpCommand {
  struct Attach {
    uint64_t id;
    std::unique_ptr<DeviceClient> client;
    SharedGainMeter send_meter;
    SharedGainMeter receive_meter;
  };
  struct Detach {
    uint64_t id;
  };
  using Device = std::variant<std::monostate, std::unique_ptr<CaptureDevice>, std::unique_ptr<PlaybackDevice>>;
  struct SetDevice {
    AudioRole role;
    Device device;
    uint64_t serial = 0;  // the engine's number for this installation of the role
  };
  struct Ring {
    ToneSamples samples;
    uint32_t rate;
    uint32_t repeat;
  };
  struct StopRinging {};
  struct Sync {
    OneShot<std::monostate>::Sender reply;
  };
  struct Shutdown {};
  std::variant<Attach, Detach, SetDevice, Ring, StopRinging, Sync, Shutdown> value;
};

using AttachedClient = std::pair<uint64_t, std::unique_ptr<DeviceClient>>;

// Sent once when the pump ends: the transmit sink back, and the clients still attached in order.
struct PumpAnswer {
  std::unique_ptr<TransmitSink> transmit_sink;
  std::vector<AttachedClient> clients;
};

using CommandChannel = Channel<PumpCommand>;
using ReplyChannel = OneShot<PumpAnswer>;

}  // namespace tovrek::audio
