/*
 * Stores the host's media settings for a call and passes them to its running session. Each setter
 * confirms the call exists, writes engine.calls and, if running_session finds a session, changes
 * it under its lock. apply_call_controls replays that record into a session that started later, so
 * the record is written whether or not a session runs.
 */
#include "tovrek/engine/call_controls.hpp"

namespace tovrek::engine {

using session::MediaError;
using session::MediaSession;
using session::SharedMediaSession;

namespace {

// The call's running media session, when it has one.
SharedMediaSession* running_session(Engine& engine, uint32_t call) {
  // The pointer is borrowed: the media_sessions table keeps the session, so do not use it after
  // the entry is erased.
  auto it = engine.media.media_sessions.find(call);
  return it == engine.media.media_sessions.end() ? nullptr : it->second.get();
}

}  // namespace

Result<void, MediaError> set_consent_tone(Engine& engine, uint32_t call,
                                          const std::optional<session::ConsentTone>& tone) {
  if (tone)
    if (auto checked = session::check_consent_tone(*tone); !checked) return checked;
  // Tested before the write because indexing engine.calls creates a record, which an unknown id
  // would otherwise leave behind.
  if (!engine.call_entry(call)) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  engine.calls[call].consent_tone = tone;
  if (SharedMediaSession* shared = running_session(engine, call)) {
    MediaSession::Guard session = MediaSession::lock(*shared);
    if (tone) return tone->validate(*session);
    session::clear_consent_tone(*session);
  }
  return {};
}

Result<void, MediaError> set_dtmf_detection(Engine& engine, uint32_t call, session::DtmfDetection mode) {
  if (!engine.call_entry(call)) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  engine.calls[call].dtmf_detection = mode;
  if (SharedMediaSession* shared = running_session(engine, call)) {
    MediaSession::Guard session = MediaSession::lock(*shared);
    set_dtmf_detection(*session, mode);
  }
  return {};
}

Result<void, MediaError> detect_progress(Engine& engine, uint32_t call, const session::ProgressConfig& config) {
  if (!engine.call_entry(call)) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  engine.calls[call].progress = config;
  if (SharedMediaSession* shared = running_session(engine, call)) {
    MediaSession::Guard session = MediaSession::lock(*shared);
    session::progress_detection_start(*session, config);
  }
  return {};
}

void apply_call_controls(Engine& engine, uint32_t call) {
  SharedMediaSession* shared = running_session(engine, call);
  if (!shared) return;
  const auto kept = engine.calls.find(call);
  // A call the host never touched has no record, so empty controls stand in and digit detection
  // takes the engine's default.
  const CallControls controls = kept == engine.calls.end() ? CallControls{} : kept->second;
  MediaSession::Guard session = MediaSession::lock(*shared);
  set_dtmf_detection(*session, controls.dtmf_detection.value_or(engine.call_defaults.dtmf_detection));
  // The tone was checked when it was set.
  if (controls.consent_tone) (void)controls.consent_tone->validate(*session);
  if (controls.progress) session::progress_detection_start(*session, *controls.progress);
}

}  // namespace tovrek::engine
