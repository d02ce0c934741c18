#pragma once
// Where the in-band analysis and the recorders take their frames from the
// two pipelines. Each is a no-op while its feature is absent from the session.
#include <cstdint>
#include <span>

namespace tovrek::session {

struct MediaSession;

// Detectors of received audio, and the digit reports that came due.
void analyse_received(MediaSession& session, std::span<const int16_t> frame);
// The file recorder's two sides; a recorder that stops is ended here.
void record_received(MediaSession& session, std::span<const int16_t> frame);
void record_sent(MediaSession& session, std::span<const int16_t> frame);
// A new codec's rate for the recorder; a recorder that cannot follow is ended.
void recording_follows_codec(MediaSession& session, uint32_t codec_rate);

}  // namespace tovrek::session
