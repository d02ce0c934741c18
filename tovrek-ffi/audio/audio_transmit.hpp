#pragma once
// The two callables a device-mode stack hands its audio engine: the wrapper
// that gives each encoded packet to the host's audio transmit callback on the
// engine's pump thread, and the stack clock the engine stamps captured audio
// with (the host's clock between polls, read through the stack's ClockCell).
// The wrapper reaches the host through a target the stack shares, so that
// destroying the stack ends every later call even while a pump the engine
// stopped waiting for is still running.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tovrek-audio/device_client.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/clock_cell.hpp"

namespace tovrek::ffi {

// The host's transmit callback and its user data, live until the stack that
// holds them ends. The callback runs with the mutex held.
class AudioTransmitTarget {
 public:
  AudioTransmitTarget(TovrekAudioTransmitCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}
  AudioTransmitTarget(const AudioTransmitTarget&) = delete;
  AudioTransmitTarget& operator=(const AudioTransmitTarget&) = delete;

  // Hands `record` to the host; nothing once ended.
  void call(const TovrekAudioTransmit& record);
  // No call after this returns: it waits for a call running on another
  // thread (never called from inside one, where destroy is refused).
  void end();

 private:
  std::mutex mutex_;
  TovrekAudioTransmitCallback callback_;
  void* user_data_;
  bool live_ = true;  // under mutex_
};

class AudioTransmitWrapper final : public audio::TransmitSink {
 public:
  explicit AudioTransmitWrapper(std::shared_ptr<AudioTransmitTarget> target) : target_(std::move(target)) {}

  // Builds the 56-byte record and calls the host with this thread marked as
  // inside the transmit callback.
  void transmit(uint64_t call, const audio::OutgoingAudioPacket& packet) override;

 private:
  std::shared_ptr<AudioTransmitTarget> target_;
  // "host:port" of the packet being handed over; rewritten each time, never shrunk.
  std::string destination_;
};

// Writes "a.b.c.d:port" or "[v6]:port" into `out`, reusing its room.
void write_socket_address(std::string& out, const SocketAddress& address);

// The stack's present instant: the cell's base + now_ms plus the monotonic
// time since the last poll published it.
audio::StackClock stack_clock(std::shared_ptr<const ClockCell> cell);

}  // namespace tovrek::ffi
