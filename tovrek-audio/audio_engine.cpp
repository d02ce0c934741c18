/*
 * Opens audio devices through the platform backend and runs the pump, a thread that is handed
 * those devices and the attached clients. Everything the pump is to do travels to it as commands
 * over a channel. Clients that come while no pump runs wait in pending_clients_ and are flushed
 * once one starts. The transmit sink moves into the pump at its start, so another pump can start
 * only after a sink has come back through a late answer or otherwise.
 */
#include "tovrek-audio/audio_engine.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "tovrek-audio/probe_call.hpp"
#include "tovrek-audio/pump.hpp"
#include "tovrek-audio/thread_name.hpp"

namespace tovrek::audio {

// Zero means unset for both numbers: a probe wait of 0 becomes 3 seconds and a rate of 0 becomes
// 48000 Hz.
AudioEngineConfig AudioEngineConfig::from_settings(uint64_t audio_probe_ms, uint32_t audio_device_rate_hz,
                                                   bool manual_activation, bool system_echo_cancellation) {
  AudioEngineConfig c;
  c.probe_wait = audio_probe_ms == 0 ? Duration::from_secs(3) : Duration::from_millis(audio_probe_ms);
  c.device_rate_hz = audio_device_rate_hz == 0 ? 48000 : audio_device_rate_hz;
  c.manual_activation = manual_activation;
  c.system_echo_cancellation = system_echo_cancellation;
  return c;
}

AudioEngine::AudioEngine(std::unique_ptr<AudioBackend> backend, AudioEngineConfig config,
                         std::unique_ptr<TransmitSink> transmit_sink, StackClock stack_clock)
    : config_(config), stack_clock_(std::move(stack_clock)), transmit_sink_(std::move(transmit_sink)) {
  // These answers are fetched once, before the backend moves into its holder, so later checks such
  // as distinct_ringer_selected read stored values and need no call to the platform.
  backend->set_system_echo_cancellation(config_.system_echo_cancellation);
  pairs_microphone_and_speaker_ = backend->pairs_microphone_and_speaker();
  time_constraint_ = backend->time_constraint_hook();
  for (AudioRole r : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer})
    takes_explicit_device_[static_cast<size_t>(r)] = backend->takes_explicit_device(r);
  backend_ = std::make_shared<BackendHolder>(std::move(backend));
}

AudioEngine::~AudioEngine() { close_devices(config_.probe_wait); }

// The ringer needs a device of its own only if the platform accepts an explicit one, a selection
// is made (0 is none) and it differs from the speaker's. With the speaker on 3, a ringer on 3
// gives false and one on 5 gives true where explicit devices are taken.
bool AudioEngine::distinct_ringer_selected() const {
  const size_t ringer = index(AudioRole::Ringer);
  return takes_explicit_device_[ringer] && selected_[ringer] != 0 &&
         selected_[ringer] != selected_[index(AudioRole::Speaker)];
}

std::vector<uint64_t> AudioEngine::pending_client_ids() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : pending_clients_) ids.push_back(id);
  return ids;
}

void AudioEngine::send(PumpCommand c) {
  if (pump_) (void)pump_->commands.send(std::move(c));  // a pump that has ended drops it
}

// True means this call started a pump; false means one was already running or there is no sink.
// Callers open devices only on true, so a running pump does not get them opened twice.
Result<bool, AudioError> AudioEngine::start_pump() {
  // Comes first because a late answer may hold the very sink this start needs.
  reclaim_late_answer();
  if (pump_) return false;
  std::unique_ptr<TransmitSink> sink = std::move(transmit_sink_);
  if (!sink) return false;
  auto [command_tx, command_rx] = CommandChannel::make();
  auto [reply_tx, reply_rx] = ReplyChannel::make();
  auto shared = std::make_shared<PumpShared>();
  auto token = std::make_shared<CloseToken>();
  auto pump = std::make_unique<Pump>(std::move(command_rx), shared, std::move(sink), stack_clock_, time_constraint_,
                                     config_.device_rate_hz);
  try {
    std::thread t([pump = std::move(pump), reply = std::move(reply_tx), token]() mutable {
      name_current_thread(kPumpThreadName);
      pump->run(std::move(reply), token);
    });
    // Nothing joins this thread. It owns the pump and the reply sender through its captures, and
    // the engine keeps only the other channel ends, the token and the shared state.
    t.detach();
  } catch (const std::system_error&) {
    // The sink went with the thread's state: later starts find none and answer false.
    return make_unexpected(AudioError::refused(kPumpStartRefusal));
  }
  ++pump_epoch_;
  // Set only after the thread exists, so a failed start leaves pump_ empty and clients go on
  // waiting instead of being sent to nobody.
  pump_ = PumpHandle{std::move(command_tx), std::move(reply_rx), token, shared};
  device_serials_ = {};  // the numbers count this pump's installations, and it starts with none
  return true;
}

// With a pump already running this succeeds and opens nothing, whatever state its devices are in.
Result<void, AudioError> AudioEngine::activate() {
  if (pump_) return {};
  return open_devices();
}

Result<void, AudioError> AudioEngine::open_devices() {
  (void)settle_open();
  auto started = start_pump();
  if (!started) return make_unexpected(started.error());
  if (!*started) return {};  // no transmit sink at hand: nothing is opened
  // Both halves are opened as a pair and both are installed before either error is returned, so a
  // failed microphone does not keep a working speaker from the pump.
  DuplexResult pair = open_pair();
  auto microphone = install_device(AudioRole::Microphone, device_answer(std::move(pair.capture)), EventOrigin::Engine,
                                   AudioEventKind::Opened, role_detail(AudioRole::Microphone), false);
  auto speaker = install_device(AudioRole::Speaker, device_answer(std::move(pair.playback)), EventOrigin::Engine,
                                AudioEventKind::Opened, role_detail(AudioRole::Speaker), false);
  if (distinct_ringer_selected()) {
    // A ringer that fails shows only as its event.
    (void)install_device(AudioRole::Ringer, device_answer(open_output_role(AudioRole::Ringer)), EventOrigin::Engine,
                         AudioEventKind::Opened, role_detail(AudioRole::Ringer), false);
  }
  // Runs even when a device failed, since the pump is up and can take the clients regardless.
  flush_pending_clients();
  // If both failed, the microphone's error is the one returned; the speaker's is not passed on
  // here.
  if (!microphone) return microphone;
  return speaker;
}

// Attaching an id again does not list it twice, and a client still waiting under that id is
// discarded in favour of the new one.
Result<void, AudioError> AudioEngine::attach(uint64_t id, std::unique_ptr<DeviceClient> client) {
  if (std::find(attached_.begin(), attached_.end(), id) == attached_.end()) attached_.push_back(id);
  std::erase_if(pending_clients_, [&](const AttachedClient& p) { return p.first == id; });
  Result<void, AudioError> result;
  if (!config_.manual_activation && !pump_) {
    auto started = start_pump();
    if (!started) {
      result = make_unexpected(started.error());
    } else if (*started) {
      std::vector<OpenRequest> requests{
          {EventOrigin::Engine, AudioRole::Microphone, AudioEventKind::Opened, role_detail(AudioRole::Microphone)},
          {EventOrigin::Engine, AudioRole::Speaker, AudioEventKind::Opened, role_detail(AudioRole::Speaker)}};
      if (distinct_ringer_selected())
        requests.push_back(
            {EventOrigin::Engine, AudioRole::Ringer, AudioEventKind::Opened, role_detail(AudioRole::Ringer)});
      // Waiting clients go to the pump ahead of the one being attached, which is sent further
      // down.
      flush_pending_clients();
      request_open(requests);
    }
  }
  MeterPair meters = meters_for(id);
  if (pump_) {
    send(PumpCommand{PumpCommand::Attach{id, std::move(client), meters.send, meters.receive}});
  } else {
    // Reached in manual mode before activation, without a sink, or after a failed start. The
    // client is kept for the next pump even when the result is an error.
    pending_clients_.emplace_back(id, std::move(client));
  }
  return result;
}

bool AudioEngine::finds_nothing_to_open() {
  reclaim_late_answer();
  // Manual mode opens nothing at attach, a running pump has its devices, and without a
  // transmit sink no pump can start: in each an attach opens nothing.
  if (config_.manual_activation || pump_ || !transmit_sink_) return false;
  // The keys are worked out here and copied into the call, so the probe itself reads no engine
  // state.
  auto microphone_key = key_for(AudioRole::Microphone);
  auto speaker_key = key_for(AudioRole::Speaker);
  // A platform that does not answer within the probe wait is not taken for an empty one.
  return probe_call<bool>(
      config_.probe_wait, backend_,
      [=](AudioBackend& b) { return b.finds_nothing_to_open(microphone_key, speaker_key); }, [] { return false; });
}

// The client may be waiting here or already in the pump, so both are told; without a pump the
// command is simply dropped.
void AudioEngine::detach(uint64_t id) {
  std::erase(attached_, id);
  std::erase_if(pending_clients_, [&](const AttachedClient& p) { return p.first == id; });
  send(PumpCommand{PumpCommand::Detach{id}});
  // The last client to leave closes the devices, but not while ringing still needs them, nor in
  // manual mode, where attaching and detaching do not control them.
  if (!config_.manual_activation && attached_.empty() && !ringing_) close_devices(std::nullopt);
}

// Detaching leaves the meters in place, so a client attached again under the same id gets the same
// pair until it is dropped here.
void AudioEngine::forget_call(uint64_t id) { meters_.erase(id); }

MeterPair AudioEngine::meters_for(uint64_t id) {
  auto it = meters_.find(id);
  if (it != meters_.end()) return it->second;
  uint32_t window = meter_window_for_rate(config_.device_rate_hz);
  MeterPair pair{make_gain_meter(window), make_gain_meter(window)};
  meters_.emplace(id, pair);
  return pair;
}

// Call this only with a pump in place: the list is emptied first, and send discards commands when
// there is no pump, which would lose the clients.
void AudioEngine::flush_pending_clients() {
  auto pending = std::exchange(pending_clients_, {});
  for (auto& [id, client] : pending) {
    MeterPair m = meters_for(id);
    send(PumpCommand{PumpCommand::Attach{id, std::move(client), m.send, m.receive}});
  }
}

void AudioEngine::close_ringer() {
  slots_[index(AudioRole::Ringer)] = RoleSlot{};
  send_device(AudioRole::Ringer, std::monostate{});
}

void AudioEngine::send_device(AudioRole role, PumpCommand::Device device) {
  if (!pump_) return;
  // Each role counts its own commands, removals included, so the third one for the ringer since
  // the pump started carries 3. Nothing is counted without a pump.
  uint64_t serial = ++device_serials_[index(role)];
  send(PumpCommand{PumpCommand::SetDevice{role, std::move(device), serial}});
}

// Waits at most kSyncWait and ignores the outcome, so returning does not prove that the pump
// answered.
void AudioEngine::sync_pump() {
  auto [reply, wait] = SyncChannel::make();
  if (!pump_ || !pump_->commands.send(PumpCommand{PumpCommand::Sync{std::move(reply)}})) return;
  std::optional<std::monostate> done;
  (void)wait.wait_for(kSyncWait, done);
}

void AudioEngine::reclaim_late_answer() {
  if (!late_answer_) return;
  std::optional<PumpAnswer> answer;
  // A zero wait only polls. A timeout keeps the receiver for a later try, while any other result
  // ends it, and one without a value gives nothing back.
  WaitStatus s = late_answer_->wait_for(Duration::zero(), answer);
  if (s == WaitStatus::TimedOut) return;
  late_answer_.reset();
  if (s != WaitStatus::Value) return;
  // A sink already at hand is kept, and the late one then goes with the answer.
  if (!transmit_sink_) transmit_sink_ = std::move(answer->transmit_sink);
  // Clients attached meanwhile are newer; a late client comes back only for an id still
  // attached that has no newer client waiting.
  for (auto& [id, client] : answer->clients) {
    bool listed = std::find(attached_.begin(), attached_.end(), id) != attached_.end();
    bool newer = std::any_of(pending_clients_.begin(), pending_clients_.end(),
                             [&](const AttachedClient& p) { return p.first == id; });
    if (listed && !newer) pending_clients_.emplace_back(id, std::move(client));
  }
}

std::optional<AudioEvent> AudioEngine::next_event() {
  if (events_.empty()) return std::nullopt;
  AudioEvent e = events_.front();
  events_.pop_front();
  return e;
}

AudioTiming AudioEngine::timing() const {
  AudioTiming t;
  const RoleSlot& mic = slots_[index(AudioRole::Microphone)];
  const RoleSlot& spk = slots_[index(AudioRole::Speaker)];
  // A role counts as open while its slot holds a key. A closed one reports rate 0 and adds no
  // delay: with 12 ms on the microphone and 20 ms on the speaker the sum is 32 ms, or 20 ms with
  // the microphone closed.
  t.microphone_open = mic.key.has_value();
  t.microphone_rate = t.microphone_open ? mic.rate : 0;
  t.speaker_open = spk.key.has_value();
  t.speaker_rate = t.speaker_open ? spk.rate : 0;
  t.render_delay = (t.microphone_open ? mic.latency : Duration{}) + (t.speaker_open ? spk.latency : Duration{});
  t.pump_running = pump_.has_value();
  t.microphone_echo_cancelling = t.microphone_open && mic.echo_cancelling;
  return t;
}

}  // namespace tovrek::audio
