#pragma once
// One sub-band of the G.722 ADPCM: quantiser scale adaptation and the
// two-pole, six-zero predictor, all in 16-bit saturating fixed point.
#include <array>
#include <cstdint>

namespace tovrek::media {

struct G722Band {
  std::int16_t sl = 0;   // signal estimate
  std::int16_t sz = 0;   // zero-section estimate
  std::int16_t det = 0;  // quantiser scale factor
  std::int16_t nb = 0;   // logarithmic scale factor
  std::int16_t al1 = 0;  // pole coefficients
  std::int16_t al2 = 0;
  // Zero coefficients bl1..bl6 and the past quantised differences, newest
  // first; the last two entries of each stay zero (room for vector steps).
  alignas(16) std::array<std::int16_t, 8> bl{};
  alignas(16) std::array<std::int16_t, 8> dlt{};
  std::int16_t plt1 = 0;              // past partial reconstructed signals
  std::int16_t plt2 = 0;
  std::int16_t rlt1 = 0;  // past reconstructed signals
  std::int16_t rlt2 = 0;
  std::uint8_t band = 0;  // 0 lower, 1 upper

  static constexpr G722Band lower() { return G722Band{.det = 32, .band = 0}; }
  static constexpr G722Band upper() { return G722Band{.det = 8, .band = 1}; }

  // Quantises one sub-band sample and adapts; returns the 6-bit (lower) or
  // 2-bit (upper) code.
  int encode(std::int16_t x);
  // Reconstructs one sub-band sample from its code and adapts. `mode` picks the
  // lower band's inverse quantiser: 0 for 64 kbit/s, 1 for 56, others for 48.
  std::int16_t decode(int code, std::uint8_t mode = 0);
  // Updates the scale factor and predictor from a code and its quantised
  // difference (det times an inverse quantiser level, so |d| <= 10228).
  void adapt(int code, std::int16_t d);

  friend bool operator==(const G722Band&, const G722Band&) = default;
};

}  // namespace tovrek::media
