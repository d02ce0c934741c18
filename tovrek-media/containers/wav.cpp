#include "tovrek-media/containers/wav.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tovrek::media {
namespace {

void le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string to_string(const WavHeaderError& e) {
  return fmt::format("a WAV file cannot carry a rate of {} Hz", e.rate);
}

Result<std::array<uint8_t, kWavHeaderBytes>, WavHeaderError> wav_header(uint32_t rate, uint8_t channel_code,
                                                                        uint64_t n) {
  const uint32_t channels = channel_code + 1u;
  const uint32_t block_align = 2 * channels;
  const uint64_t byte_rate = uint64_t{rate} * block_align;
  if (rate == 0 || byte_rate > UINT32_MAX) return make_unexpected(WavHeaderError{rate});
  const uint64_t riff_size = n > UINT64_MAX - 72 ? UINT64_MAX : n + 72;
  const bool rf64 = n >= 0xFFFFFFB7ull;

  std::array<uint8_t, kWavHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p, rf64 ? "RF64" : "RIFF", 4);
  le32(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff_size));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, rf64 ? "ds64" : "JUNK", 4);
  le32(p + 16, 28);
  if (rf64) {
    le64(p + 20, riff_size);
    le64(p + 28, n);
    le64(p + 36, n / block_align);
    le32(p + 44, 0);
  }
  std::memcpy(p + 48, "fmt ", 4);
  le32(p + 52, 16);
  le16(p + 56, 1);
  le16(p + 58, static_cast<uint16_t>(channels));
  le32(p + 60, rate);
  le32(p + 64, static_cast<uint32_t>(byte_rate));
  le16(p + 68, static_cast<uint16_t>(block_align));
  le16(p + 70, 16);
  std::memcpy(p + 72, "data", 4);
  le32(p + 76, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(n));
  return h;
}

}  // namespace tovrek::media
