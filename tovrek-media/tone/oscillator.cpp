#include "tovrek-media/tone/oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovrek::media {
namespace {

// Above this a square's half is taken before the sum, which would overflow.
constexpr double kOverflowSquare = 8.988465674311579e307;

}  // namespace

std::complex<double> Oscillator::rotation(double frequency_hz, std::uint32_t rate) {
  const double w = 2.0 * std::numbers::pi * frequency_hz / static_cast<double>(std::max<std::uint32_t>(rate, 1));
  return {std::cos(w), std::sin(w)};
}

double Oscillator::step() {
  const double out = amp * z.imag();
  // Plain products: the library's complex multiply would add NaN recovery we
  // do not want per sample.
  const double r = z.real() * rot.real() - z.imag() * rot.imag();
  const double i = z.real() * rot.imag() + z.imag() * rot.real();
  const double rr = r * r;
  const double ii = i * i;
  const double m = (rr > kOverflowSquare || ii > kOverflowSquare) ? rr * 0.5 + ii * 0.5 : (rr + ii) * 0.5;
  const double k = 1.5 - m;
  z = {r * k, i * k};
  return out;
}

std::int16_t tone_sample(double sum) {
  if (std::isnan(sum)) return 0;
  const double v = sum + (sum >= 0 ? 0.49999999999999994 : -0.49999999999999994);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

}  // namespace tovrek::media
