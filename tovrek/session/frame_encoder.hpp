#pragma once
// One captured frame encoded by the call's codec into an RTP payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-base/result.hpp"
#include "tovrek/session/codec_state.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct EncodedFrame {
  size_t length = 0;   // payload bytes; 0 sends nothing
  size_t skipped = 0;  // leading samples G.729 Annex B left untransmitted
};

// Only Opus can fail.
Result<EncodedFrame, MediaError> encode_frame(CodecState& codec, std::span<const int16_t> frame,
                                              std::span<uint8_t> out);

}  // namespace tovrek::session
