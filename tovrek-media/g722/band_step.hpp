#pragma once
// The sub-band coder's per-sample steps, inline so the frame loops of the
// encoder and decoder run without a call per sample. `Band` is 0 for the
// lower band and 1 for the upper.
#include <algorithm>
#include <array>
#include <cstdint>

#include "tovrek-media/g722/band.hpp"
#include "tovrek-media/g722/tables.hpp"
#include "tovrek-media/g722/zero_section.hpp"

namespace tovrek::media::g722 {

constexpr std::int16_t sat16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }
constexpr std::int16_t limit15(int v) { return static_cast<std::int16_t>(std::clamp(v, -16384, 16383)); }
// v when a and b have the same sign (0 counts as positive), else -v; without a
// branch, since the signs of speech residuals are unpredictable.
constexpr int signed_step(int a, int b, int v) {
  const int flip = (a ^ b) >> 31;  // 0 or -1
  return (v ^ flip) - flip;
}
// (a * b) >> 15 for 16-bit operands, capped at 32767 (only -32768 * -32768 needs it).
constexpr int mul_q15(int a, int b) { return std::min((a * b) >> 15, 32767); }

// The magnitude (or its one's complement for a negative difference) that the
// quantisers compare with their decision levels.
constexpr int magnitude(std::int16_t e) { return e >= 0 ? e : (~e) & 0x7FFF; }

// The 4-bit inverse quantiser by code, signed: codes 1..7 take it negative.
inline constexpr std::array<std::int16_t, 16> kQ4 = [] {
  std::array<std::int16_t, 16> t{};
  for (int r = 0; r < 16; ++r) {
    const int m = kQ4Magnitude[kMagnitudeIndex[r]];
    t[r] = static_cast<std::int16_t>((r >= 1 && r <= 7) ? -m : m);
  }
  return t;
}();

constexpr int q4(int r) { return kQ4[r]; }

// Forced inline: it is large enough that the compiler would otherwise call it
// once per band and sample, with the band's state spilled to memory.
template <int Band>
[[gnu::always_inline]] inline void band_adapt(G722Band& s, int code, std::int16_t d) {
  // Log scale factor with leakage, then the scale factor from it. The clamp
  // lies inside the 16-bit range, so it saturates on its own.
  if constexpr (Band == 0) {
    s.nb = static_cast<std::int16_t>(
        std::clamp<int>(((s.nb * 32512) >> 15) + kLowerLogSteps[kMagnitudeIndex[code >> 2]], 0, 18432));
    s.det = static_cast<std::int16_t>((kScaleFactors[(s.nb >> 6) + 64] + 1) * 4);
  } else {
    s.nb = static_cast<std::int16_t>(std::clamp<int>(((s.nb * 32512) >> 15) + kUpperLogSteps[code], 0, 22528));
    s.det = static_cast<std::int16_t>((kScaleFactors[s.nb >> 6] + 1) * 4);
  }

  const std::int16_t p = sat16(d + s.sz);

  // Pole coefficients.
  const std::int16_t w1 = sat16(s.al1 * 4);
  const std::int16_t w2 = (p < 0) == (s.plt1 < 0) ? sat16(-w1) : w1;
  const int apl2 = std::clamp<int>(sat16(sat16((w2 >> 7) + signed_step(p, s.plt2, 128)) + ((s.al2 * 32512) >> 15)),
                                   -12288, 12288);
  const int bound = 15360 - apl2;
  const int apl1 = std::clamp<int>(sat16(((s.al1 * 32640) >> 15) + signed_step(p, s.plt1, 192)), -bound, bound);
  s.al1 = static_cast<std::int16_t>(apl1);
  s.al2 = static_cast<std::int16_t>(apl2);

  s.sz = static_cast<std::int16_t>(zero_section(s, d));
  s.plt2 = s.plt1;
  s.plt1 = p;
  s.rlt2 = s.rlt1;
  s.rlt1 = sat16(s.sl + d);

  const std::int16_t sp = sat16(mul_q15(sat16(2 * s.rlt1), s.al1) + mul_q15(sat16(2 * s.rlt2), s.al2));
  s.sl = sat16(sp + s.sz);
}

template <int Band>
[[gnu::always_inline]] inline int band_encode(G722Band& s, std::int16_t x) {
  const std::int16_t e = sat16(x - s.sl);
  const int w = magnitude(e);
  if constexpr (Band == 0) {
    // The smallest level m in 1..29 whose scaled decision level exceeds w, or
    // 30. The scaled levels rise with m, so m is one more than the number of
    // levels at or below w: a count without branches.
    int m = 1;
    for (int k = 1; k < 30; ++k) m += w >= ((kLowerLevels[k] * s.det) >> 15);
    int code;
    if (e >= 0) {
      code = 62 - m;
    } else {
      code = m == 1 ? 63 : m == 2 ? 62 : 34 - m;
    }
    const auto d = static_cast<std::int16_t>(mul_q15(s.det, q4(code >> 2)));
    band_adapt<0>(s, code, d);
    return code;
  } else {
    const bool level2 = w >= ((4512 * s.det) >> 15);
    const int code = e < 0 ? (level2 ? 0 : 1) : (level2 ? 2 : 3);
    const auto d = static_cast<std::int16_t>(mul_q15(s.det, kUpperInverse[code]));
    band_adapt<1>(s, code, d);
    return code;
  }
}

template <int Band>
[[gnu::always_inline]] inline std::int16_t band_decode(G722Band& s, int code, std::uint8_t mode) {
  if constexpr (Band == 0) {
    code &= 63;
    const auto d = static_cast<std::int16_t>(mul_q15(s.det, q4(code >> 2)));
    int dl;
    if (mode == 0) {
      dl = mul_q15(s.det, kQm6[code]);
    } else if (mode == 1) {
      dl = mul_q15(s.det, kQm5[code >> 1]);
    } else {
      dl = d;
    }
    const std::int16_t rl = sat16(s.sl + dl);
    band_adapt<0>(s, code, d);
    return limit15(rl);
  } else {
    code &= 3;
    const auto d = static_cast<std::int16_t>(mul_q15(s.det, kUpperInverse[code]));
    const std::int16_t rh = sat16(s.sl + d);
    band_adapt<1>(s, code, d);
    return limit15(rh);
  }
}

}  // namespace tovrek::media::g722
