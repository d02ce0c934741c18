#pragma once
// Test doubles for the pump and the engine: a device client that records what it was asked,
// device handles over plain buffers, a transmit sink that keeps every packet, and a media
// session for the stack link. The records sit behind a mutex so the pump thread may touch
// them while a test reads them.
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/device_client.hpp"
#include "tovrek-audio/linked_session.hpp"

namespace tovrek::audio::testing {

struct ClientRecord {
  mutable std::mutex m;
  uint32_t rate = 8000;
  uint64_t frame = 160;
  bool gone_rate = false;
  bool gone_capture = false;
  bool gone_playback = false;
  int16_t playback_value = 0;
  std::vector<std::vector<int16_t>> captures;
  std::vector<Instant> capture_times;
  std::vector<Duration> render_delays;
  size_t rate_calls = 0;
  size_t playback_calls = 0;
  std::vector<uint8_t> packet;  // emitted per capture when not empty
  std::function<void()> on_playback;

  template <typename F>
  auto with(F f) const {
    std::lock_guard lk(m);
    return f();
  }
};

class RecordingClient final : public DeviceClient {
 public:
  explicit RecordingClient(std::shared_ptr<ClientRecord> r) : r_(std::move(r)) {}
  std::optional<uint32_t> rate() override {
    std::lock_guard lk(r_->m);
    ++r_->rate_calls;
    if (r_->gone_rate) return std::nullopt;
    return r_->rate;
  }
  std::optional<uint64_t> frame_samples() override {
    std::lock_guard lk(r_->m);
    return r_->frame;
  }
  Result<std::optional<OutgoingAudioPacket>, ClientGone> capture_packet(std::span<const int16_t>, Instant) override {
    return std::optional<OutgoingAudioPacket>{};
  }
  bool fill_playback(std::span<int16_t> buffer) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(r_->m);
      ++r_->playback_calls;
      if (r_->gone_playback) return true;
      std::fill(buffer.begin(), buffer.end(), r_->playback_value);
      hook = r_->on_playback;
    }
    if (hook) hook();
    return false;
  }
  bool capture(uint64_t id, std::span<const int16_t> frame, Instant now, PacketSink& sink) override {
    OutgoingAudioPacket p;
    {
      std::lock_guard lk(r_->m);
      if (r_->gone_capture) return true;
      r_->captures.emplace_back(frame.begin(), frame.end());
      r_->capture_times.push_back(now);
      if (r_->packet.empty()) return false;
      p.payload = r_->packet;
      p.destination = *SocketAddress::parse("192.0.2.7:4000");
    }
    sink.deliver(id, p);
    return false;
  }
  void set_render_delay(Duration d) override {
    std::lock_guard lk(r_->m);
    r_->render_delays.push_back(d);
  }

 private:
  std::shared_ptr<ClientRecord> r_;
};

inline std::unique_ptr<DeviceClient> client_of(const std::shared_ptr<ClientRecord>& r) {
  return std::make_unique<RecordingClient>(r);
}

struct SinkRecord {
  std::mutex m;
  std::vector<std::pair<uint64_t, OutgoingAudioPacket>> packets;
  std::function<void()> on_transmit;
  size_t count() {
    std::lock_guard lk(m);
    return packets.size();
  }
};

class RecordingSink final : public TransmitSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> r) : r_(std::move(r)) {}
  void transmit(uint64_t id, const OutgoingAudioPacket& p) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(r_->m);
      r_->packets.emplace_back(id, p);
      hook = r_->on_transmit;
    }
    if (hook) hook();
  }

 private:
  std::shared_ptr<SinkRecord> r_;
};

// Device handles over plain buffers.
struct DeviceRecord {
  std::mutex m;
  DeviceFormat format{960, 48000};
  std::deque<int16_t> to_read;   // microphone
  std::vector<int16_t> written;  // speaker, ringer
  uint64_t queued = 0;
  uint64_t largest_slice = 0;
  bool dead = false;
  bool fail_write = false;
  Duration delay;
  bool closed = false;
};

class BufferCapture final : public CaptureDevice {
 public:
  explicit BufferCapture(std::shared_ptr<DeviceRecord> r) : r_(std::move(r)) {}
  ~BufferCapture() override {
    std::lock_guard lk(r_->m);
    r_->closed = true;
  }
  DeviceFormat format() const override { return r_->format; }
  std::string device_key() const override { return "fake-mic"; }
  bool check_alive() override {
    std::lock_guard lk(r_->m);
    return r_->dead;
  }
  SharedGainMeter meter() override { return make_gain_meter(100); }
  Duration delay() const override { return r_->delay; }
  bool read(std::span<int16_t> d) override {
    std::lock_guard lk(r_->m);
    if (r_->to_read.size() < d.size()) return false;
    for (auto& s : d) {
      s = r_->to_read.front();
      r_->to_read.pop_front();
    }
    return true;
  }
  bool system_echo_cancellation() const override { return false; }

 private:
  std::shared_ptr<DeviceRecord> r_;
};

class BufferPlayback final : public PlaybackDevice {
 public:
  explicit BufferPlayback(std::shared_ptr<DeviceRecord> r) : r_(std::move(r)) {}
  ~BufferPlayback() override {
    std::lock_guard lk(r_->m);
    r_->closed = true;
  }
  DeviceFormat format() const override { return r_->format; }
  std::string device_key() const override { return "fake-out"; }
  bool check_alive() override {
    std::lock_guard lk(r_->m);
    return r_->dead;
  }
  SharedGainMeter meter() override { return make_gain_meter(100); }
  Duration delay() const override { return r_->delay; }
  bool write(std::span<const int16_t> s) override {
    std::lock_guard lk(r_->m);
    if (r_->fail_write) return false;
    r_->written.insert(r_->written.end(), s.begin(), s.end());
    r_->queued += s.size();
    return true;
  }
  uint64_t queued() override {
    std::lock_guard lk(r_->m);
    return r_->queued;
  }
  uint64_t largest_slice() override {
    std::lock_guard lk(r_->m);
    return r_->largest_slice;
  }

 private:
  std::shared_ptr<DeviceRecord> r_;
};

}  // namespace tovrek::audio::testing
