#pragma once
// G.722 at 64 kbit/s: 16 kHz audio, one byte per pair of samples. A 24-tap
// quadrature mirror filter splits the band; the lower half is coded with 6
// bits and the upper with 2 by sub-band ADPCM. The 16-bit samples enter the
// filter unscaled and the sub-band signals are limited to -16384..16383, so the
// coded (and decoded) range is half the 16-bit range.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-media/g722/band.hpp"

namespace tovrek::media {

// One direction's state. The encoder's delay line holds the last 24 input
// samples, newest first; the decoder's holds two lines of 12 (the difference
// and the sum of the reconstructed sub-band samples, newest first).
struct G722State {
  std::array<std::int16_t, 24> x{};
  G722Band lower = G722Band::lower();
  G722Band upper = G722Band::upper();
  // Decoder only: 0 for 64 kbit/s, 1 for 56 kbit/s, any other value for 48.
  std::uint8_t mode = 0;

  friend bool operator==(const G722State&, const G722State&) = default;
};

// Encodes min(out.size(), samples.size() / 2) bytes; an odd last sample is
// ignored. Returns the byte count.
std::size_t g722_encode(G722State& state, std::span<const std::int16_t> samples, std::span<std::uint8_t> out);
// Decodes min(bytes.size(), out.size() / 2) bytes into twice as many samples.
// Returns the sample count.
std::size_t g722_decode(G722State& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out);

}  // namespace tovrek::media
