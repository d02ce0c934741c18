// The media session's side of file recording: starting and stopping the
// session's recorder, and its end when a tap failed.
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

void stop_consent_tone(MediaSession& session) {
  session.signals.send_tone.reset();
  session.signals.local_tone.reset();
}

Result<void, MediaError> MediaSession::record_start(std::unique_ptr<record::RecordSink> sink,
                                                    const record::RecordingOptions& options) {
  if (taps.recorder) return make_unexpected(MediaError::of(MediaError::Kind::AlreadyRecording));
  // Drawn for WAV files too, so a session's draws do not depend on the format.
  const auto serial = static_cast<uint32_t>(rng.next_u64() >> 32);
  auto started = record::recording_start(std::move(sink), options, codec_info(codec.codec()).sample_rate, serial);
  if (!started) return make_unexpected(started.error());
  taps.recorder = std::move(*started);
  arm_consent_tone();  // the call's consent tone sounds while the recording runs
  return {};
}

Result<void, MediaError> MediaSession::record_stop() {
  if (!taps.recorder) return make_unexpected(MediaError::of(MediaError::Kind::NotRecording));
  std::unique_ptr<record::Recorder> running = std::move(taps.recorder);
  stop_consent_tone(*this);
  return record::recording_finish(*running);
}

std::optional<Duration> MediaSession::recorded_ms() const {
  if (!taps.recorder) return std::nullopt;
  return taps.recorder->written();
}

void MediaSession::recording_stopped(MediaError outcome) {
  stop_consent_tone(*this);
  Duration written;
  if (taps.recorder) {
    written = taps.recorder->written();
    taps.recorder.reset();  // finishes the file as far as it still can
  }
  events.push(MediaEvent{MediaEvent::RecordingStopped{std::move(outcome), written}});
}

}  // namespace tovrek::session
