#pragma once
// What the pump drives for each attached id (a call's media, a local conference), and the
// packets and sinks its encoded audio leaves through.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::audio {

// One encoded packet on its way out. transport: 0 UDP, 1 TCP, 2 TLS (the host sees it plus one).
struct OutgoingAudioPacket {
  Bytes payload;
  SocketAddress destination;
  uint8_t transport = 0;
  bool operator==(const OutgoingAudioPacket&) const = default;
};

// Borrowed by one `capture` call; may be called any number of times. The packet is valid
// only during the call.
class PacketSink {
 public:
  virtual void deliver(uint64_t id, const OutgoingAudioPacket& packet) = 0;

 protected:
  ~PacketSink() = default;
};

// The engine's owned way to the host's audio transmit callback; it travels into each pump
// and back.
class TransmitSink {
 public:
  virtual ~TransmitSink() = default;
  virtual void transmit(uint64_t id, const OutgoingAudioPacket& packet) = 0;
};

// The stack's current instant; every pump gets a copy and stamps captured blocks with it.
using StackClock = std::function<Instant()>;

// The client will never produce audio again.
struct ClientGone {
  bool operator==(const ClientGone&) const = default;
};

class DeviceClient {
 public:
  virtual ~DeviceClient() = default;
  // The client's sample rate in Hz; none when gone.
  virtual std::optional<uint32_t> rate() = 0;
  // Samples in one client frame at that rate; none when gone.
  virtual std::optional<uint64_t> frame_samples() = 0;
  // One captured frame through the send path, the packet handed back (none: nothing to send).
  virtual Result<std::optional<OutgoingAudioPacket>, ClientGone> capture_packet(std::span<const int16_t> frame,
                                                                                Instant now) = 0;
  // Fills `buffer` (one frame) with received audio. True = gone.
  virtual bool fill_playback(std::span<int16_t> buffer) = 0;
  // One captured frame; each packet it produces goes to `sink` with `id`. True = gone.
  virtual bool capture(uint64_t id, std::span<const int16_t> frame, Instant now, PacketSink& sink) = 0;
  // The capture-to-playback delay after a device change.
  virtual void set_render_delay(Duration delay) = 0;
};

}  // namespace tovrek::audio
