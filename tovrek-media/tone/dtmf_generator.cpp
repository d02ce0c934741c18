#include "tovrek-media/tone/dtmf_generator.hpp"

#include <algorithm>
#include <array>

#include "tovrek-media/levels.hpp"

namespace tovrek::media {
namespace {

constexpr std::array<double, 4> kRows = {697, 770, 852, 941};
constexpr std::array<double, 4> kColumns = {1209, 1336, 1477, 1633};

struct KeyPosition {
  std::uint8_t row;
  std::uint8_t column;
};

// Keypad 1 2 3 A / 4 5 6 B / 7 8 9 C / * 0 # D by digit code.
constexpr std::array<KeyPosition, 16> kKeys = {{
    {3, 1},                          // 0
    {0, 0}, {0, 1}, {0, 2},          // 1 2 3
    {1, 0}, {1, 1}, {1, 2},          // 4 5 6
    {2, 0}, {2, 1}, {2, 2},          // 7 8 9
    {3, 0}, {3, 2},                  // * #
    {0, 3}, {1, 3}, {2, 3}, {3, 3},  // A B C D
}};

}  // namespace

bool DtmfToneGenerator::start(std::uint8_t digit) {
  if (digit >= kKeys.size()) return false;
  const KeyPosition key = kKeys[digit];
  row = Oscillator{.rot = Oscillator::rotation(kRows[key.row], rate), .amp = dbm0_to_amplitude(row_level)};
  column = Oscillator{.rot = Oscillator::rotation(kColumns[key.column], rate), .amp = dbm0_to_amplitude(column_level)};
  produced = 0;
  return true;
}

void DtmfToneGenerator::set_duration(std::uint32_t duration_ms) {
  const std::uint32_t per_ms = rate / 1000;
  on = duration_ms * per_ms;
  total = (duration_ms + kPauseMs) * per_ms;
}

std::size_t DtmfToneGenerator::render(std::span<std::int16_t> out) {
  const std::size_t n = std::min<std::size_t>(total > produced ? total - produced : 0, out.size());
  for (std::size_t i = 0; i < n; ++i, ++produced) {
    if (produced < on) {
      const double a = row.step();
      const double b = column.step();
      out[i] = tone_sample(a + b);
    } else {
      out[i] = 0;
    }
  }
  return n;
}

}  // namespace tovrek::media
