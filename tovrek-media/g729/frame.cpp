// Speech-frame unpacking, the frame-level entry points and the payload wrapper.
#include <algorithm>

#include "tovrek-media/g729/decoder.hpp"

namespace tovrek::media::g729 {

namespace {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t, 10> bytes) : bytes_(bytes) {}
  Word16 take(int width) {
    int v = 0;
    for (int i = 0; i < width; ++i, ++pos_) v = v << 1 | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return static_cast<Word16>(v);
  }

 private:
  std::span<const uint8_t, 10> bytes_;
  int pos_ = 0;
};

}  // namespace

G729FrameParams G729FrameParams::unpack(std::span<const uint8_t, 10> frame) {
  BitReader r(frame);
  G729FrameParams p;
  p.present = 1;
  p.L0 = r.take(1);
  p.L1 = r.take(7);
  p.L2 = r.take(5);
  p.L3 = r.take(5);
  p.P1 = r.take(8);
  p.P0 = r.take(1);
  p.C1 = r.take(13);
  p.S1 = r.take(4);
  p.GA1 = r.take(3);
  p.GB1 = r.take(4);
  p.P2 = r.take(5);
  p.C2 = r.take(13);
  p.S2 = r.take(4);
  p.GA2 = r.take(3);
  p.GB2 = r.take(4);
  return p;
}

Frame G729Decoder::decode_frame(std::span<const uint8_t, 10> frame) {
  return decode_parameters(G729FrameParams::unpack(frame));
}

Frame G729Decoder::decode_lost_frame() {
  if (previous_frame_active) return decode_parameters(G729FrameParams{});
  return decode_comfort_noise(std::nullopt);
}

Frame G729Decoder::decode_no_transmission() { return decode_comfort_noise(std::nullopt); }

std::size_t g729_decode_frames(G729Decoder& dec, std::span<const uint8_t> payload, std::span<Word16> out) {
  const std::size_t frames = payload.size() / speech_frame_bytes;
  const std::size_t rest = payload.size() % speech_frame_bytes;
  const std::size_t room = out.size() / frame_samples;
  const std::size_t n = std::min(room, frames);
  std::size_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Frame f = dec.decode_frame(payload.subspan(i * speech_frame_bytes).first<speech_frame_bytes>());
    std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
    written += frame_samples;
  }
  if (rest == sid_frame_bytes && frames <= room && written + frame_samples <= out.size()) {
    const Frame f = dec.decode_comfort_noise(payload.subspan(frames * speech_frame_bytes).first<sid_frame_bytes>());
    std::copy(f.begin(), f.end(), out.begin() + static_cast<std::ptrdiff_t>(written));
    written += frame_samples;
  }
  return written;
}

}  // namespace tovrek::media::g729
