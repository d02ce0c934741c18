/*
 * Encodes a frame with whichever codec the call's state holds, writing the payload to `out` and
 * returning its length. G.729 with Annex B takes its own path, because its blocks may be speech,
 * comfort noise or nothing; the other codecs report no skipped samples.
 */
#include "tovrek/session/frame_encoder.hpp"

#include <algorithm>
#include <cstring>

#include "tovrek-media/formats/l16.hpp"
#include "tovrek-media/g711.hpp"

namespace tovrek::session {
namespace {

namespace g729 = media::g729;
using G729Kind = g729::G729EncodedFrame::Kind;

// Annex B codes each 10 ms block as speech, a SID or nothing. A payload is
// speech frames, at most one SID closing it; untransmitted blocks in front
// move the packet's start instead.
EncodedFrame encode_annex_b(g729::G729Encoder& encoder, std::span<const int16_t> frame, std::span<uint8_t> out) {
  EncodedFrame e;
  // Set once a SID or a gap has ended the payload. Blocks after that are still run through the
  // encoder, but their bytes are left out, with the one exception of speech after a lone SID.
  bool closed = false;
  bool only_sid = false;
  // A tail shorter than one block is not encoded.
  for (size_t at = 0; at + g729::frame_samples <= frame.size(); at += g729::frame_samples) {
    const auto coded = encoder.encode_frame(frame.subspan(at).first<g729::frame_samples>());
    const auto bytes = coded.bytes();
    const bool fits = e.length + bytes.size() <= out.size();
    switch (coded.kind) {
      case G729Kind::Speech:
        if (closed && only_sid) {
          // For a SID followed by speech, the SID's bytes are overwritten and its 80 samples count
          // as skipped, so the packet holds the speech frame and starts 80 samples later.
          e.length = 0;  // a lone SID gives way to the speech after it
          e.skipped += g729::frame_samples;
          closed = only_sid = false;
        }
        if (closed || !fits) break;
        std::memcpy(out.data() + e.length, bytes.data(), bytes.size());
        e.length += bytes.size();
        break;
      case G729Kind::Sid:
        if (closed || !fits) break;
        only_sid = e.length == 0;
        std::memcpy(out.data() + e.length, bytes.data(), bytes.size());
        e.length += bytes.size();
        closed = true;
        break;
      case G729Kind::NoTransmission:
        // A gap before any payload moves the start, while a gap after some ends the packet. Two
        // untransmitted blocks in a row leave length 0 and 160 skipped, and nothing is sent.
        if (e.length == 0 && !closed)
          e.skipped += g729::frame_samples;
        else
          closed = true;
        break;
    }
  }
  return e;
}

}  // namespace

Result<EncodedFrame, MediaError> encode_frame(CodecState& codec, std::span<const int16_t> frame,
                                              std::span<uint8_t> out) {
  return std::visit(
      [&](auto& s) -> Result<EncodedFrame, MediaError> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, G711State>) {
          return EncodedFrame{media::g711_encode(s.law, frame, out), 0};
        } else if constexpr (std::is_same_v<S, G722CodecState>) {
          return EncodedFrame{media::g722_encode(s.codec->encoder, frame, out), 0};
        } else if constexpr (std::is_same_v<S, G729CodecState>) {
          if (s.codec->encoder.annex_b()) return encode_annex_b(s.codec->encoder, frame, out);
          return EncodedFrame{g729::g729_encode_frames(s.codec->encoder, frame, out), 0};
        } else if constexpr (std::is_same_v<S, OpusCodecState>) {
          auto r = s.codec->encoder.encode(frame, out);
          if (!r) return make_unexpected(MediaError::codec(r.error()));
          return EncodedFrame{*r, 0};
        } else {
          // Linear samples take two bytes each, so 160 samples make a 320-byte payload.
          return EncodedFrame{2 * media::l16_encode(1, frame, out), 0};
        }
      },
      codec.state());
}

}  // namespace tovrek::session
