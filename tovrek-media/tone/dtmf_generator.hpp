#pragma once
// Plays one keypad digit as its two ITU-T Q.23 tones followed by a pause.
#include <cstdint>
#include <span>

#include "tovrek-media/tone/oscillator.hpp"

namespace tovrek::media {

struct DtmfToneGenerator {
  // Silence after every digit's tones, in milliseconds.
  static constexpr std::uint32_t kPauseMs = 60;

  double row_level = -10.0;  // dBm0
  double column_level = -10.0;
  Oscillator row;
  Oscillator column;
  std::uint32_t on = 0;     // tone samples
  std::uint32_t total = 0;  // tone plus pause samples
  std::uint32_t produced = 0;
  std::uint32_t rate = 8000;

  DtmfToneGenerator() = default;
  DtmfToneGenerator(std::uint32_t rate_hz, double row_dbm0 = -10.0, double column_dbm0 = -10.0)
      : row_level(row_dbm0), column_level(column_dbm0), rate(rate_hz) {}

  // Loads digit code 0-15 (0-9, 10 '*', 11 '#', 12-15 'A'-'D'): both tones from
  // phase zero, nothing produced yet. A code above 15 is refused and changes
  // nothing.
  [[nodiscard]] bool start(std::uint8_t digit);
  // Sets the tone length and the pause after it: duration_ms and
  // duration_ms + 60 ms, each times floor(rate / 1000) samples.
  void set_duration(std::uint32_t duration_ms);
  // Writes min(total - produced, out.size()) samples and returns the count.
  std::size_t render(std::span<std::int16_t> out);
  bool finished() const { return produced >= total; }
};

}  // namespace tovrek::media
