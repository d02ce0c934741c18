/*
 * Passes frames to the session's recorder, received audio as side 1 and sent audio as side 0, and
 * moves it to a new codec rate. A step that fails hands its error to recording_stopped.
 */
#include "tovrek/session/pipeline_taps.hpp"

#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

// A failing recorder ends its recording; the frame itself goes on.
void tap_recorder(MediaSession& session, uint8_t side, std::span<const int16_t> frame) {
  if (!session.taps.recorder) return;
  if (auto tapped = session.taps.recorder->tap(side, frame); !tapped)
    session.recording_stopped(std::move(tapped.error()));
}

}  // namespace

void record_received(MediaSession& session, std::span<const int16_t> frame) { tap_recorder(session, 1, frame); }
void record_sent(MediaSession& session, std::span<const int16_t> frame) { tap_recorder(session, 0, frame); }

void recording_follows_codec(MediaSession& session, uint32_t codec_rate) {
  if (!session.taps.recorder || session.taps.recorder->codec_rate == codec_rate) return;
  // The flush comes before the rate changes; if it fails, the new rate is not set.
  auto followed = session.taps.recorder->flush_pending();
  if (followed) followed = session.taps.recorder->set_source_rate(codec_rate);
  if (!followed) session.recording_stopped(std::move(followed.error()));
}

}  // namespace tovrek::session
