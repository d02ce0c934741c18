#include "tovrek-media/g722/band.hpp"

#include <algorithm>

#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {
namespace {

using namespace g722;

constexpr std::int16_t sat16(int v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }
constexpr std::int16_t limit15(int v) { return static_cast<std::int16_t>(std::clamp(v, -16384, 16383)); }
// Sign tests count 0 as positive.
constexpr bool same_sign(int a, int b) { return (a < 0) == (b < 0); }
// v when a and b have the same sign, else -v; without a branch, since the
// signs of speech residuals are unpredictable.
constexpr int signed_step(int a, int b, int v) {
  const int flip = (a ^ b) >> 31;  // 0 or -1
  return (v ^ flip) - flip;
}
// (a * b) >> 15 for 16-bit operands, capped at 32767 (only -32768 * -32768 needs it).
constexpr int mul_q15(int a, int b) { return std::min((a * b) >> 15, 32767); }

// The magnitude (or its one's complement for a negative difference) that the
// quantisers compare with their decision levels.
constexpr int magnitude(std::int16_t e) { return e >= 0 ? e : (~e) & 0x7FFF; }

constexpr int q4(int r) {
  const int m = kQ4Magnitude[kMagnitudeIndex[r]];
  return (r >= 1 && r <= 7) ? -m : m;
}

}  // namespace

int G722Band::encode(std::int16_t x) {
  const std::int16_t e = sat16(x - sl);
  const int w = magnitude(e);
  if (band == 0) {
    // The smallest level m in 1..29 whose scaled decision level exceeds w, or
    // 30; the scaled levels rise with m, so a binary search finds it.
    int lo = 1;
    int hi = 30;
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (w < ((kLowerLevels[mid] * det) >> 15)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const int m = lo;
    int code;
    if (e >= 0) {
      code = 62 - m;
    } else {
      code = m == 1 ? 63 : m == 2 ? 62 : 34 - m;
    }
    const auto d = static_cast<std::int16_t>(mul_q15(det, q4(code >> 2)));
    adapt(code, d);
    return code;
  }
  const bool level2 = w >= ((4512 * det) >> 15);
  const int code = e < 0 ? (level2 ? 0 : 1) : (level2 ? 2 : 3);
  const auto d = static_cast<std::int16_t>(mul_q15(det, kUpperInverse[code]));
  adapt(code, d);
  return code;
}

std::int16_t G722Band::decode(int code, std::uint8_t mode) {
  if (band == 0) {
    code &= 63;
    const auto d = static_cast<std::int16_t>(mul_q15(det, q4(code >> 2)));
    int dl;
    if (mode == 0) {
      dl = mul_q15(det, kQm6[code]);
    } else if (mode == 1) {
      dl = mul_q15(det, kQm5[code >> 1]);
    } else {
      dl = d;
    }
    const std::int16_t rl = sat16(sl + dl);
    adapt(code, d);
    return limit15(rl);
  }
  code &= 3;
  const auto d = static_cast<std::int16_t>(mul_q15(det, kUpperInverse[code]));
  const std::int16_t rh = sat16(sl + d);
  adapt(code, d);
  return limit15(rh);
}

void G722Band::adapt(int code, std::int16_t d) {
  // Log scale factor with leakage, then the scale factor from it.
  if (band == 0) {
    nb = static_cast<std::int16_t>(
        std::clamp<int>(sat16(((nb * 32512) >> 15) + kLowerLogSteps[kMagnitudeIndex[code >> 2]]), 0, 18432));
    det = static_cast<std::int16_t>((kScaleFactors[(nb >> 6) + 64] + 1) * 4);
  } else {
    nb = static_cast<std::int16_t>(std::clamp<int>(sat16(((nb * 32512) >> 15) + kUpperLogSteps[code]), 0, 22528));
    det = static_cast<std::int16_t>((kScaleFactors[nb >> 6] + 1) * 4);
  }

  const std::int16_t p = sat16(d + sz);

  // Pole coefficients.
  const std::int16_t w1 = sat16(al1 * 4);
  const std::int16_t w2 = same_sign(p, plt1) ? sat16(-w1) : w1;
  const int apl2 =
      std::clamp<int>(sat16(sat16((w2 >> 7) + signed_step(p, plt2, 128)) + ((al2 * 32512) >> 15)), -12288,
                      12288);
  const int bound = 15360 - apl2;
  const int apl1 = std::clamp<int>(sat16(((al1 * 32640) >> 15) + signed_step(p, plt1, 192)), -bound, bound);
  al1 = static_cast<std::int16_t>(apl1);
  al2 = static_cast<std::int16_t>(apl2);

  // Zero coefficients, from the differences before this one is shifted in.
  const int g = d == 0 ? 0 : 128;
  for (int i = 0; i < 6; ++i) bl[i] = sat16(((bl[i] * 32640) >> 15) + signed_step(d, dlt[i], g));

  for (int i = 5; i > 0; --i) dlt[i] = dlt[i - 1];
  dlt[0] = d;
  plt2 = plt1;
  plt1 = p;
  rlt2 = rlt1;
  rlt1 = sat16(sl + d);

  // Estimates from the shifted history.
  int zsum = 0;
  for (int i = 0; i < 6; ++i) zsum = sat16(zsum + mul_q15(sat16(2 * dlt[i]), bl[i]));
  sz = static_cast<std::int16_t>(zsum);
  const std::int16_t sp = sat16(mul_q15(sat16(2 * rlt1), al1) + mul_q15(sat16(2 * rlt2), al2));
  sl = sat16(sp + sz);
}

}  // namespace tovrek::media
