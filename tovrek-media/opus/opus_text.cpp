#include "tovrek-media/opus/opus_text.hpp"

namespace tovrek::media {

void write_text_form(TextForm& f, const OpusError& e) {
  using K = OpusError::Kind;
  auto u32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
  switch (e.kind) {
    case K::UnsupportedRate:
      f.record("UnsupportedRate").field("hertz", u32(e.value));
      return;
    case K::UnsupportedFrame:
      f.record("UnsupportedFrame").field("micros", u32(e.value));
      return;
    case K::UnsupportedBitrate:
      f.record("UnsupportedBitrate").field("bits_per_second", u32(e.value));
      return;
    case K::UnsupportedLoss:
      f.record("UnsupportedLoss").field("percent", u32(e.value));
      return;
    case K::FrameLength:
      f.record("FrameLength").field("expected", e.expected).field("supplied", e.value);
      return;
    case K::BufferTooSmall:
      f.record("BufferTooSmall").field("supplied", e.value);
      return;
    case K::InvalidPacket:
      f.raw("InvalidPacket");
      return;
    case K::Rejected:
      f.raw("Rejected");
      return;
    case K::OutOfMemory:
      f.raw("OutOfMemory");
      return;
    case K::Internal:
      f.raw("Internal");
      return;
  }
}

}  // namespace tovrek::media
