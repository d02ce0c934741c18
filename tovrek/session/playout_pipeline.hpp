#pragma once
// The receive side of a call: one frame of 16-bit mono PCM at the codec rate
// from the jitter buffer per call, decoded, concealed or filled with comfort
// noise. The caller holds the session's mutex.
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovrek::session {

struct MediaSession;

// The kind of audio one frame holds.
enum class PlayedFrame : uint8_t { Decoded = 0, Concealed = 1, ComfortNoise = 2, Silence = 3 };

// Writes min(wanted, out.size(), frame_samples) samples at the start of `out`, never more.
PlayedFrame playout_pipeline(MediaSession& session, std::span<int16_t> out, size_t wanted);

}  // namespace tovrek::session
