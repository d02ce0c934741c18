#pragma once
// The send side of a call: one captured frame of 16-bit mono PCM at the codec
// rate becomes at most one RTP packet. The caller holds the session's mutex.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct MediaSession;

struct CaptureOutcome {
  enum class Kind : uint8_t { Nothing, Packet };
  Kind kind = Kind::Nothing;
  size_t length = 0;  // Packet: the RTP packet's bytes at the start of `scratch_out`
  bool operator==(const CaptureOutcome&) const = default;
};

// Processor, hold, keypad tones, send tone, telephone events, silence
// suppression, encoding and the RTP packet.
Result<CaptureOutcome, MediaError> capture_pipeline(MediaSession& session, std::span<const int16_t> samples,
                                                    size_t count, Instant now);

// Whether the call has a path to send on yet; a frame without one is dropped
// before anything is encoded, and the RTP timestamp waits.
bool capture_path_ready(const MediaSession& session);

// The produced packet handed to the call's transport.
std::optional<audio::SessionPacket> send_captured(MediaSession& session, size_t length, Instant now);

// The entry every frame source uses: path check, pipeline, transmission.
Result<std::optional<audio::SessionPacket>, MediaError> capture_entry(MediaSession& session,
                                                                      std::span<const int16_t> samples, Instant now);

}  // namespace tovrek::session
