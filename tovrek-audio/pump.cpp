#include "tovrek-audio/pump.hpp"

#include <algorithm>

#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio {
namespace {
// A converter's filter holds at most 65536 coefficients, so no working converter swallows
// more input than that before it answers; past it the converter is taken as stuck.
constexpr uint64_t kMaxSwallowedInput = 65536;
}  // namespace

void PumpShared::report_gone(uint64_t id) {
  std::lock_guard lk(m_);
  gone_.push_back(id);
}

std::vector<uint64_t> PumpShared::take_gone() {
  std::lock_guard lk(m_);
  return std::exchange(gone_, {});
}

Pump::Pump(CommandChannel::Receiver commands, std::shared_ptr<PumpShared> shared, std::unique_ptr<TransmitSink> sink,
           StackClock stack_clock, std::shared_ptr<const TimeConstraintHook> time_constraint, uint32_t device_rate)
    : commands_(std::move(commands)),
      shared_(std::move(shared)),
      transmit_sink_(std::move(sink)),
      stack_clock_(std::move(stack_clock)),
      time_constraint_(std::move(time_constraint)),
      device_rate_(device_rate) {}

Pump::~Pump() = default;

void Pump::ForwardSink::deliver(uint64_t id, const OutgoingAudioPacket& packet) {
  if (pump_.transmit_sink_) pump_.transmit_sink_->transmit(id, packet);
}

std::vector<uint64_t> Pump::client_ids() const {
  std::vector<uint64_t> ids;
  for (const auto& e : clients_) ids.push_back(e.id);
  return ids;
}

uint32_t Pump::mic_rate() const { return microphone_ ? microphone_->format().rate : device_rate_; }
uint32_t Pump::speaker_rate() const { return speaker_ ? speaker_->format().rate : device_rate_; }

Duration Pump::render_delay() const {
  Duration d;
  if (microphone_) d = d + microphone_->delay();
  if (speaker_) d = d + speaker_->delay();
  return d;
}

void Pump::run(ReplyChannel::Sender reply, SharedCloseToken token) {
  if (time_constraint_ && *time_constraint_) (void)(*time_constraint_)();  // a refusal keeps normal priority
  Instant base = platform::host_now();
  while (!stop_) {
    step();
    Instant deadline = base + kPumpPeriod;
    Instant now = platform::host_now();
    if (now < deadline) {
      platform::host_sleep(deadline - now);
      base = deadline;
    } else {
      base = now;  // missed ticks are not made up: the grid moves to the late tick's end
    }
  }
  finish(reply, token);
}

void Pump::finish(ReplyChannel::Sender& reply, const SharedCloseToken& token) {
  auto microphone = std::move(microphone_);
  auto speaker = std::move(speaker_);
  auto ringer = std::move(ringer_);
  PumpAnswer answer;
  answer.transmit_sink = std::move(transmit_sink_);
  for (auto& e : clients_) answer.clients.emplace_back(e.id, std::move(e.client));
  clients_.clear();
  // When the engine no longer listens, the answer comes back and is dropped here.
  { auto unclaimed = reply.send(std::move(answer)); }
  microphone.reset();
  speaker.reset();
  ringer.reset();
  if (token) token->finish();
}

void Pump::step() {
  // Commands first, each applied as it comes, until the channel is empty or disconnected.
  for (;;) {
    std::optional<PumpCommand> c;
    ReceiveStatus s = commands_.try_receive(c);
    if (s == ReceiveStatus::Value) {
      apply(std::move(*c));
      continue;
    }
    if (s == ReceiveStatus::Disconnected) stop_ = true;
    break;
  }
  liveness();
  refresh_clients();
  capture();
  playback();
  ring_on_ringer();
}

void Pump::apply(PumpCommand command) {
  std::visit(
      [&](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PumpCommand::Attach>) {
          attach(std::move(c));
        } else if constexpr (std::is_same_v<T, PumpCommand::Detach>) {
          std::erase_if(clients_, [&](ClientEntry& e) {
            if (e.id != c.id) return false;
            e.send_meter->reset();
            e.receive_meter->reset();
            return true;
          });
        } else if constexpr (std::is_same_v<T, PumpCommand::SetDevice>) {
          set_device(std::move(c));
        } else if constexpr (std::is_same_v<T, PumpCommand::Ring>) {
          ring_.reset();
          ring_.emplace(std::move(c.samples), c.rate, c.repeat);
        } else if constexpr (std::is_same_v<T, PumpCommand::StopRinging>) {
          ring_.reset();
        } else if constexpr (std::is_same_v<T, PumpCommand::Sync>) {
          (void)c.reply.send(std::monostate{});
        } else if constexpr (std::is_same_v<T, PumpCommand::Shutdown>) {
          stop_ = true;
        }
      },
      command.value);
}

void Pump::attach(PumpCommand::Attach a) {
  std::erase_if(clients_, [&](const ClientEntry& e) { return e.id == a.id; });
  uint32_t mic = mic_rate();
  uint32_t spk = speaker_rate();
  auto rate = a.client->rate();
  auto frame = rate ? a.client->frame_samples() : std::nullopt;
  if (!rate || !frame) {
    a.client.reset();
    a.send_meter.reset();
    a.receive_meter.reset();
    shared_->report_gone(a.id);
    return;
  }
  a.send_meter->set_window(meter_window_for_rate(*rate));
  a.receive_meter->set_window(meter_window_for_rate(spk));
  ClientEntry e;
  e.capture_queue = ConvertQueue(mic, *rate);
  e.playback_queue = ConvertQueue(*rate, spk);
  e.frame.assign(static_cast<size_t>(*frame), 0);
  e.client = std::move(a.client);
  e.send_meter = std::move(a.send_meter);
  e.receive_meter = std::move(a.receive_meter);
  e.id = a.id;
  e.client_rate = *rate;
  e.mic_rate = mic;
  e.speaker_rate = spk;
  e.client->set_render_delay(render_delay());
  clients_.push_back(std::move(e));
}

void Pump::set_device(PumpCommand::SetDevice d) {
  serials_[static_cast<size_t>(d.role)] = d.serial;
  switch (d.role) {
    case AudioRole::Microphone:
      microphone_.reset();
      if (auto* c = std::get_if<std::unique_ptr<CaptureDevice>>(&d.device)) microphone_ = std::move(*c);
      break;
    case AudioRole::Speaker:
      speaker_.reset();
      if (auto* p = std::get_if<std::unique_ptr<PlaybackDevice>>(&d.device)) speaker_ = std::move(*p);
      break;
    case AudioRole::Ringer:
      ringer_.reset();
      if (auto* p = std::get_if<std::unique_ptr<PlaybackDevice>>(&d.device)) ringer_ = std::move(*p);
      break;
  }
  d.device = std::monostate{};  // a device of the wrong kind closes here
  uint32_t mic = mic_rate();
  uint32_t spk = speaker_rate();
  Duration delay = render_delay();
  for (auto& e : clients_) {
    if (mic != e.mic_rate) {
      e.capture_queue = ConvertQueue(mic, e.client_rate);
      e.mic_rate = mic;
    }
    if (spk != e.speaker_rate) {
      e.playback_queue = ConvertQueue(e.client_rate, spk);
      e.speaker_rate = spk;
      e.receive_meter->set_window(meter_window_for_rate(spk));
    }
  }
  for (auto& e : clients_) {
    e.capture_queue.clear();
    e.playback_queue.clear();
    e.capture_queue.reset_converter();
    e.playback_queue.reset_converter();
    e.client->set_render_delay(delay);
  }
}

void Pump::liveness() {
  const std::array<DeviceHandle*, 3> devices{microphone_.get(), speaker_.get(), ringer_.get()};
  PumpShared::LostReports pass;
  // The halves of a duplex unit die together, but the unit can die between their two checks,
  // after the first half passed: until a round finds no new death, the roles not found dead
  // are asked again, so that both halves land in this pass.
  for (bool found = true; found;) {
    found = false;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (pass[i] || devices[i] == nullptr || !devices[i]->check_alive()) continue;
      pass[i] = serials_[i];
      found = true;
    }
  }
  if (pass[0] || pass[1] || pass[2]) shared_->set_lost(pass, serials_);
}

void Pump::refresh_clients() {
  gone_.clear();
  for (auto& e : clients_) {
    auto rate = e.client->rate();
    if (!rate) {
      gone_.push_back(e.id);
      continue;
    }
    auto frame = e.client->frame_samples();
    if (!frame) {
      gone_.push_back(e.id);
      continue;
    }
    if (*rate != e.client_rate) {
      e.client_rate = *rate;
      e.capture_queue = ConvertQueue(e.mic_rate, *rate);
      e.playback_queue = ConvertQueue(*rate, e.speaker_rate);
      e.send_meter->set_window(meter_window_for_rate(*rate));
    }
    e.frame.resize(static_cast<size_t>(*frame), 0);
  }
  remove_gone_clients(gone_);
}

void Pump::capture() {
  gone_.clear();
  uint64_t block = microphone_ ? microphone_->format().slice_frames : frames_per_period(device_rate_);
  capture_scratch_.resize(static_cast<size_t>(block));
  for (;;) {
    std::fill(capture_scratch_.begin(), capture_scratch_.end(), int16_t{0});
    if (microphone_ && !microphone_->read(capture_scratch_)) break;
    Instant now = stack_clock_ ? stack_clock_() : Instant{};
    for (auto& e : clients_) {
      // A frame length of 0 could never be drained: such a client gets no capture.
      if (e.frame.empty()) continue;
      e.capture_queue.push(capture_scratch_);
      while (e.capture_queue.size() >= e.frame.size()) {
        e.capture_queue.pop(e.frame);
        e.send_meter->apply(e.frame);
        if (e.client->capture(e.id, e.frame, now, sink_)) {
          gone_.push_back(e.id);
          break;
        }
      }
    }
    if (!microphone_ || block == 0) break;
  }
  remove_gone_clients(gone_);
}

bool Pump::render_ring(uint32_t rate, std::span<int16_t> block) {
  std::fill(block.begin(), block.end(), int16_t{0});
  if (ring_->render(rate, block)) return true;
  ring_.reset();
  shared_->set_ring_ended();
  return false;
}

void Pump::playback() {
  gone_.clear();
  DeviceFormat f = speaker_ ? speaker_->format() : DeviceFormat{frames_per_period(device_rate_), device_rate_};
  const size_t block = static_cast<size_t>(f.slice_frames);
  mix_.resize(block);
  out_.resize(block);
  for (int pass = 0; pass < 2; ++pass) {
    if (speaker_) {
      uint64_t target = 2 * uint64_t{block};
      if (pass == 0) {
        uint64_t largest = speaker_->largest_slice();
        target = target > UINT64_MAX - largest ? UINT64_MAX : target + largest;
      }
      if (speaker_->queued() >= target) break;
    } else if (pass > 0) {
      break;
    }
    std::fill(mix_.begin(), mix_.end(), 0);
    std::fill(out_.begin(), out_.end(), int16_t{0});
    for (auto& e : clients_) {
      if (!e.frame.empty()) {
        // A short frame may convert to nothing now and then; a converter that keeps producing
        // nothing must not hold the pump here for ever.
        uint64_t swallowed = 0;
        while (e.playback_queue.size() < block && swallowed <= kMaxSwallowedInput) {
          if (e.client->fill_playback(e.frame)) {
            gone_.push_back(e.id);
            break;
          }
          swallowed = e.playback_queue.push(e.frame) == 0 ? swallowed + e.frame.size() : 0;
        }
      }
      if (e.playback_queue.size() >= block) {
        e.playback_queue.pop(out_);
        e.receive_meter->apply(out_);
        for (size_t i = 0; i < block; ++i) mix_[i] += out_[i];
      }
    }
    if (!ringer_ && ring_) {
      ring_scratch_.resize(block);
      if (render_ring(f.rate, ring_scratch_)) {
        for (size_t i = 0; i < block; ++i) mix_[i] += ring_scratch_[i];
      }
    }
    for (size_t i = 0; i < block; ++i) out_[i] = static_cast<int16_t>(std::clamp(mix_[i], -32768, 32767));
    if (!speaker_) break;
    if (!speaker_->write(out_)) break;
  }
  remove_gone_clients(gone_);
}

void Pump::ring_on_ringer() {
  if (!ringer_ || !ring_) return;
  DeviceFormat f = ringer_->format();
  const uint64_t block = f.slice_frames;
  uint64_t largest = ringer_->largest_slice();
  uint64_t target = 2 * block > UINT64_MAX - largest ? UINT64_MAX : 2 * block + largest;
  if (ringer_->queued() >= target) return;
  ring_scratch_.resize(static_cast<size_t>(block));
  if (!render_ring(f.rate, ring_scratch_)) return;
  if (!ringer_->write(ring_scratch_)) return;
  if (ringer_->queued() >= 2 * block) return;
  if (!render_ring(f.rate, ring_scratch_)) return;
  (void)ringer_->write(ring_scratch_);
}

void Pump::remove_gone_clients(std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    std::erase_if(clients_, [&](const ClientEntry& e) { return e.id == id; });
    shared_->report_gone(id);
  }
  ids.clear();
}

}  // namespace tovrek::audio
