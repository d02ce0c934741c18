#include "tovrek-media/formats/l16.hpp"

#include <algorithm>
#include <stdexcept>

namespace tovrek::media {
namespace {

std::size_t check_channels(std::uint8_t channels) {
  if (channels == 0) throw std::invalid_argument("l16: channel count is 0");
  return channels;
}

}  // namespace

std::size_t l16_decode(std::uint8_t channels, std::span<const std::uint8_t> payload, std::span<std::int16_t> out) {
  const std::size_t ch = check_channels(channels);
  const std::size_t frames = std::min(out.size() / ch, payload.size() / (2 * ch));
  const std::size_t n = frames * ch;
  const std::uint8_t* in = payload.data();
  std::int16_t* dst = out.data();
  // Plain shifts and ors over the whole span: the compiler turns this into byte
  // shuffles, and the scalar tail gives the same values.
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]));
  }
  return n;
}

std::size_t l16_encode(std::uint8_t channels, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  const std::size_t ch = check_channels(channels);
  const std::size_t frames = std::min(samples.size() / ch, out.size() / (2 * ch));
  const std::size_t n = frames * ch;
  const std::int16_t* in = samples.data();
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::uint16_t>(in[i]);
    dst[2 * i] = static_cast<std::uint8_t>(v >> 8);
    dst[2 * i + 1] = static_cast<std::uint8_t>(v);
  }
  return n;
}

}  // namespace tovrek::media
