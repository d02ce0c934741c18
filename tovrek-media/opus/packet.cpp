// Reads just enough of an Opus packet to tell whether its first frame carries
// in-band FEC: the TOC byte, the frame layout, and the first range-coded SILK
// header flags.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/opus/opus.hpp"

namespace tovrek::media {
namespace {

// The entropy decoder's initial steps, enough for equiprobable bits.
class RangeDecoder {
 public:
  explicit RangeDecoder(std::span<const uint8_t> data) : data_(data) {
    rng_ = 128;
    rem_ = next_byte();
    val_ = rng_ - 1 - (rem_ >> 1);
    normalize();
  }
  // One bit with probability 1/2 of being set.
  bool bit() {
    uint32_t s = rng_ >> 1;
    bool set = val_ < s;
    if (!set) val_ -= s;
    rng_ = set ? s : rng_ - s;
    normalize();
    return set;
  }

 private:
  uint32_t next_byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  void normalize() {
    while (rng_ <= (1u << 23)) {
      rng_ <<= 8;
      uint32_t sym = rem_;
      rem_ = next_byte();
      sym = (sym << 8 | rem_) >> 1;
      val_ = ((val_ << 8) + (255 & ~sym)) & ((1u << 31) - 1);
    }
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t rng_ = 0, val_ = 0, rem_ = 0;
};

// The first frame of the packet, or an empty span when the layout is invalid.
bool first_frame(std::span<const uint8_t> packet, std::span<const uint8_t>& frame) {
  const uint8_t toc = packet[0];
  std::span<const uint8_t> rest = packet.subspan(1);
  switch (toc & 3) {
    case 0:
      frame = rest;
      return true;
    case 1:
      frame = rest.first(rest.size() / 2);
      return true;
    case 2: {
      if (rest.empty()) return false;
      size_t len = rest[0];
      size_t used = 1;
      if (len >= 252) {
        if (rest.size() < 2) return false;
        len += 4 * size_t{rest[1]};
        used = 2;
      }
      if (used + len > rest.size()) return false;
      frame = rest.subspan(used, len);
      return true;
    }
    default: {
      if (rest.empty()) return false;
      const uint8_t count_byte = rest[0];
      const size_t count = count_byte & 0x3F;
      if (count == 0) return false;
      size_t pos = 1;
      size_t padding = 0;
      if (count_byte & 0x40) {
        for (;;) {
          if (pos >= rest.size()) return false;
          uint8_t p = rest[pos++];
          if (p == 255) {
            padding += 254;
          } else {
            padding += p;
            break;
          }
        }
      }
      if (pos + padding > rest.size()) return false;
      size_t end = rest.size() - padding;
      if (count_byte & 0x80) {
        if (count == 1) {
          frame = rest.subspan(pos, end - pos);
          return true;
        }
        // count - 1 lengths; the first is the first frame's.
        size_t first_len = 0;
        for (size_t i = 0; i + 1 < count; ++i) {
          if (pos >= end) return false;
          size_t len = rest[pos++];
          if (len >= 252) {
            if (pos >= end) return false;
            len += 4 * size_t{rest[pos++]};
          }
          if (i == 0) first_len = len;
        }
        if (pos + first_len > end) return false;
        frame = rest.subspan(pos, first_len);
        return true;
      }
      size_t each = (end - pos) / count;
      frame = rest.subspan(pos, each);
      return true;
    }
  }
}

}  // namespace

bool opus_packet_has_fec(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  const uint8_t toc = packet[0];
  if (toc >= 0x80) return false;  // CELT only
  const int channels = (toc & 4) ? 2 : 1;
  const unsigned config = toc >> 3;
  int silk_frames = 1;
  if (toc < 96) {
    static constexpr int kFrames[4] = {1, 1, 2, 3};
    silk_frames = kFrames[config & 3];
  }
  std::span<const uint8_t> frame;
  if (!first_frame(packet, frame)) return false;
  RangeDecoder dec(frame);
  for (int ch = 0; ch < channels; ++ch) {
    for (int i = 0; i < silk_frames; ++i) dec.bit();  // VAD flags
    if (dec.bit()) return true;                         // LBRR flag
  }
  return false;
}

}  // namespace tovrek::media
