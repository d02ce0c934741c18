/*
 * Ties one engine stack to its handle tables, its log and the settings the host gave. The log
 * adapter passes the frame's lines to the engine's log, core_config turns checked settings into
 * the engine's configuration, and the constructors build the inner state from both. The
 * initialisers depend on the members' declaration order. The media clock is set later, with the
 * first host reading.
 */
#include "tovrek-ffi/handle/api_stack.hpp"

#include "tovrek-ffi/media/media_modes.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ffi {

// Level 0 is ruled out here, before the engine's own filter is asked.
bool StackFrameLog::level_enabled(uint8_t level) const {
  return level >= 1 && engine::log_level_enabled(*log_, level);
}

void StackFrameLog::queue_line(Instant at, uint8_t level, std::string_view target, std::string_view line) {
  // The frame's targets are static texts ("api"), as the queued record keeps them.
  log_->emit(level, target, at, [&] { return std::string(line); });
}

void StackFrameLog::deliver() { engine::drain_log_records(*log_); }

namespace {

// The engine's share of the settings; the modes are the host's numbers, as checked.
stack::StackConfig core_config(const StackSettings& settings, std::shared_ptr<engine::LogState> log) {
  stack::StackConfig config;
  config.transport = settings.transport;
  config.bind_address = settings.bind_address;
  config.media = settings.media;
  config.media_seed = settings.media_seed.span();
  config.rtp_ports = settings.rtp_ports;
  config.log = std::move(log);
  engine::CallDefaults& defaults = config.call_defaults;
  // Every call starts from the stack's SRTP and ICE modes.
  if (auto srtp = srtp_mode_from_abi(settings.srtp)) defaults.srtp = *srtp;
  if (auto ice = ice_mode_from_abi(settings.ice)) defaults.ice = *ice;
  // and from its in-band digit detection (0 auto, 1 off, 2 always, as checked).
  defaults.dtmf_detection = static_cast<session::DtmfDetection>(settings.dtmf_detection);
  // With the watchdog off, the threshold is not handed on and stall_after keeps the value
  // CallDefaults starts with.
  if (settings.stall_watchdog) defaults.stall_after = settings.stall_threshold;
  defaults.silence_suppression = settings.silence_suppression;
  defaults.held_frames = settings.held_audio == TOVREK_HELD_AUDIO_APPLICATION;
  return config;
}

}  // namespace

// settings is declared before stack and tag before the tables, so core_config and the tables read
// members that have already taken over the arguments; reordering the members would break that.
StackInner::StackInner(StackSettings s, ua::Agent a, std::shared_ptr<engine::LogState> log,
                       std::shared_ptr<StackTag> t)
    : settings(std::move(s)),
      stack(std::move(a), core_config(settings, std::move(log))),
      tag(std::move(t)),
      accounts(HandleKind::Account, tag),
      calls(HandleKind::Call, tag),
      subscriptions(HandleKind::Subscription, tag),
      message_sends(HandleKind::MessageSend, tag),
      announced_calls(HandleKind::AnnouncedCall, tag),
      pending_dialogs(HandleKind::PendingDialog, tag) {}

// The base gets a copy of log before log_ takes it, and the pseudonym key is copied before
// settings moves into inner_, the last member to be built.
ApiStack::ApiStack(Instant base, std::shared_ptr<StackFrameLog> log, StackSettings settings, ua::Agent agent,
                   std::shared_ptr<StackTag> tag, std::shared_ptr<ClockCell> clock_cell,
                   std::shared_ptr<StackAudio> audio)
    : FrameStack(base, log),
      audio_(std::move(audio)),
      log_(std::move(log)),
      pseudonym_key_(settings.pseudonym_key),
      clock_cell_(clock_cell ? std::move(clock_cell) : std::make_shared<ClockCell>(base)),
      inner_(std::make_unique<StackInner>(std::move(settings), std::move(agent), log_->shared_state(), std::move(tag))) {
  inner_->device_mode = audio_ != nullptr;
}

void ApiStack::first_reading(Instant now) {
  // 0 means that no media clock was configured, and then none is set.
  if (inner_->settings.media_clock_unix_seconds != 0)
    inner_->stack.set_media_wall_clock(ua::WallClock{now, inner_->settings.media_clock_unix_seconds});
}

}  // namespace tovrek::ffi
