#pragma once
// Constant tables of the G.722 sub-band ADPCM. QM6 and QM5 are the 64 and
// 56 kbit/s inverse quantisers of the lower band; the test suite compares a
// checksum of each with the reference data shipped beside the sources.
#include <array>
#include <cstdint>

namespace tovrek::media::g722 {

// Quadrature mirror filter coefficients H[0..11]; the 24-tap filter uses them
// forwards on one phase and backwards on the other.
inline constexpr std::array<std::int16_t, 12> kQmf = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Lower-band decision levels T[1..29], scaled by det >> 15 (index 0 unused).
inline constexpr std::array<std::int16_t, 30> kLowerLevels = {
    0,    280,  576,  880,  1200, 1520, 1864, 2208,  2584,  2960,  3376,  3784,  4240,  4696,  5200,
    5712, 6288, 6864, 7520, 8184, 8968, 9752, 10712, 11664, 12896, 14120, 15840, 17560, 20456, 23352};

// Magnitude index 0..7 of a 4-bit lower-band code.
inline constexpr std::array<std::uint8_t, 16> kMagnitudeIndex = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};

// 4-bit inverse quantiser magnitudes by index; codes 1..7 take them negative.
inline constexpr std::array<std::int16_t, 8> kQ4Magnitude = {0, 1200, 2584, 4240, 6288, 8968, 12896, 20456};

// Lower-band log-scale steps by magnitude index.
inline constexpr std::array<std::int16_t, 8> kLowerLogSteps = {-60, -30, 58, 172, 334, 538, 1198, 3042};

// Upper band: inverse quantiser and log-scale step by 2-bit code.
inline constexpr std::array<std::int16_t, 4> kUpperInverse = {-7408, -1616, 7408, 1616};
inline constexpr std::array<std::int16_t, 4> kUpperLogSteps = {798, -214, 798, -214};

inline constexpr std::array<std::int16_t, 64> kQm6 = {
    -136,  -136,  -136,  -136,  -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360, -8576, -7856, -7192, -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400, -2032, -1688, -1360, -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192, 10232, 9360,  8576,  7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,  2776,  2400,  2032,  1688,   1360,   1040,   728,    432,    136,    -432,   -136};

inline constexpr std::array<std::int16_t, 32> kQm5 = {
    -280, -280, -23352, -17560, -14120, -11664, -9752, -8184, -6864, -5712, -4696, -3784, -2960, -2208, -1520, -880,
    23352, 17560, 14120, 11664, 9752, 8184, 6864, 5712, 4696, 3784, 2960, 2208, 1520, 880, 280, -280};

// ILB[i] = round(2048 * 2^(i/32)): the mantissa of the scale factor.
inline constexpr std::array<std::int16_t, 32> kIlb = {
    2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543, 2599, 2656, 2714, 2774, 2834,
    2896, 2960, 3025, 3091, 3158, 3228, 3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};

// Scale factor by log scale: entry k is det / 4 - 1 for nb >> 6 == k (upper
// band) or k - 64 (lower band), i.e. ILB[k mod 32] shifted right by
// 10 - k / 32 (left when negative), less one.
inline constexpr std::array<std::int16_t, 353> kScaleFactors = [] {
  std::array<std::int16_t, 353> t{};
  for (int k = 0; k < 353; ++k) {
    const int shift = 10 - k / 32;
    const int v = shift >= 0 ? kIlb[k % 32] >> shift : kIlb[k % 32] << -shift;
    t[k] = static_cast<std::int16_t>(v - 1);
  }
  return t;
}();

}  // namespace tovrek::media::g722
