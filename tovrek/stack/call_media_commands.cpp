// The host's commands on the media of calls this stack runs: placing and
// answering with it, digits in the audio, detectors, joined pairs and recording to a
// server.
#include <memory>
#include <utility>

#include "tovrek/engine/call_controls.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/engine/reoffers.hpp"
#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/stack/media_recordings.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

session::CallMediaSettings Stack::call_media_defaults(std::optional<ua::AccountId> account) const {
  return engine::default_call_settings(engine_, account);
}

session::MediaSettings Stack::call_codecs(std::optional<ua::AccountId> account) const {
  return account ? engine::call_codec_list(engine_, *account) : engine_.media_defaults;
}

std::optional<session::TurnRelayHandoff> Stack::take_call_relay(const SocketAddress& socket) {
  if (!engine_.network.turn) return std::nullopt;
  return engine_.network.turn->take_for_call(socket);
}

std::optional<Result<void, session::MediaError>> Stack::send_dtmf_in_media(ua::CallHandle call, std::string_view keys,
                                                                           Duration duration, bool as_tones) {
  // The session is entered on this thread and locked while the digits queue.
  std::unique_ptr<engine::HeldSession> held = engine::call_send_dtmf_guarded(engine_, call);
  if (!held) return std::nullopt;
  auto queued = as_tones ? held->session().queue_dtmf(keys, duration)
                         : session::call_send_dtmf_body(held->session(), keys, duration);
  if (!queued) return Result<void, session::MediaError>(make_unexpected(std::move(queued.error())));
  return Result<void, session::MediaError>();
}

Result<void, session::MediaError> Stack::detect_progress(ua::CallHandle call, const session::ProgressConfig& config) {
  return engine::detect_progress(engine_, call, config);
}

Result<void, session::MediaError> Stack::set_consent_tone(ua::CallHandle call,
                                                          const std::optional<session::ConsentTone>& tone) {
  return engine::set_consent_tone(engine_, call, tone);
}

Result<void, session::MediaError> Stack::set_dtmf_detection(ua::CallHandle call, session::DtmfDetection mode) {
  return engine::set_dtmf_detection(engine_, call, mode);
}

Result<void, session::MediaError> Stack::join(ua::CallHandle call, ua::CallHandle other) {
  session::MediaTables& media = engine_.media;
  // The two sessions are compared under their own locks, taken in the same
  // order the mixing of the pair takes them whichever call comes first.
  return media.joins.join(call, other, media.media_sessions);
}

Result<void, session::MediaError> Stack::leave(ua::CallHandle call) {
  auto left = engine_.media.joins.leave(call);
  if (!left) return make_unexpected(std::move(left.error()));
  return {};
}

Result<ua::CallHandle, session::MediaError> Stack::record_to(ua::CallHandle recorded, engine::RecordConfig config,
                                                             Instant now) {
  auto dialog = send_recording_offer(engine_, agent_, recorded, std::move(config), now);
  if (!dialog) return make_unexpected(std::move(dialog.error()));
  return ua::CallHandle{*dialog};
}

Result<void, session::MediaError> Stack::stop_recording_to(ua::CallHandle recorded, Instant now) {
  return send_recording_stop(engine_, agent_, recorded, now);
}

}  // namespace tovrek::stack
