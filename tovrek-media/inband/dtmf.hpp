#pragma once
// Keypad digits sent as tones inside received audio: each 5 ms hop analyses
// the last 20 ms and decides whether one digit is present; a look-ahead of four
// hops and a small state machine turn those decisions into a digit's start and
// end with sub-hop timing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-media/inband/analysis.hpp"
#include "tovrek-media/inband/delay_line.hpp"

namespace tovrek::media {

// Digit codes: 0-9, 10 "*", 11 "#", 12-15 "A"-"D".
inline constexpr double kDtmfRows[4] = {697, 770, 852, 941};
inline constexpr double kDtmfColumns[4] = {1209, 1336, 1477, 1633};
uint8_t dtmf_code(size_t row, size_t column);
size_t dtmf_row_of(uint8_t code);
size_t dtmf_column_of(uint8_t code);

struct DtmfConfig {
  double max_offset = 0.025;
  double column_above_row_db = 4.0;
  double row_above_column_db = 8.0;
  double min_level_dbm0 = -30.0;
  double other_below_db = 10.0;
  double harmonic_below_db = -15.0;
  uint32_t min_on_ms = 32;
  uint32_t min_gap_ms = 25;
};

struct DtmfHop {
  double row_hz = 0;
  double column_hz = 0;
  double power = 0;
  std::optional<uint8_t> digit;
};

struct DtmfEvent {
  enum class Kind { DigitStarted, DigitEnded };
  Kind kind;
  uint8_t digit;
  uint64_t start;
  uint64_t end = 0;  // DigitEnded only
  bool operator==(const DtmfEvent&) const = default;
};

class alignas(64) DtmfDetector {
 public:
  explicit DtmfDetector(bool wideband);

  // Feeds a received frame; events are appended in the order they arise.
  void push(std::span<const int16_t> samples, std::vector<DtmfEvent>& events);
  DtmfHop analyse_hop();
  bool consistent(const DtmfHop& hop) const;

 private:
  enum class State : uint8_t { Idle, Pending, Reported };
  struct Entry {
    uint64_t hop;
    double hop_power;
    std::optional<double> tone_power;
    std::optional<uint8_t> digit;
  };
  // What every detector of one rate reads and none writes.
  struct Limits;
  static const Limits& limits_for(bool wideband);
  bool may_hold_digit();
  void decide(const Entry& e, std::vector<DtmfEvent>& events);
  void end_digit(std::vector<DtmfEvent>& events);
  void start_digit(uint8_t digit, double start, double end);

  // Each hop reads and writes the bank, then what follows it, in a few
  // lines of one allocation.
  GoertzelBank bank_;
  const Limits* limits_;
  // The last hop's result, as far as the next one's consistency needs it.
  double last_row_hz_ = 0, last_column_hz_ = 0;
  std::optional<uint8_t> last_digit_;
  State state_ = State::Idle;
  uint8_t digit_ = 0;
  // Whether the hop decided last had no digit, and its energy.
  bool previous_absent_ = false;
  double previous_hop_power_ = 0;
  double start_ = 0, end_ = 0;
  uint64_t last_hop_ = 0;
  double last_ratio_ = 0, last_power_ = 0;
  MeasureDelayLine lookahead_;  // a hop is decided a block's worth of hops later
};

}  // namespace tovrek::media
