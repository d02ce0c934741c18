#pragma once
// Call-progress tones of a region (dial, ringback, busy, congestion, call
// waiting) and the special information tone, heard on the far end of an
// outgoing call. Hops become tone bursts, bursts become on/off segments, and
// segments are matched against the region's cadences.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tovrek-media/inband/analysis.hpp"
#include "tovrek-media/inband/delay_line.hpp"

namespace tovrek::media {

enum class Tone : uint8_t { Dial, Ringback, Busy, Congestion, CallWaiting };
enum class ToneRegion : uint8_t { Europe = 0, NorthAmerica = 1, UnitedKingdom = 2 };

struct ToneSpec {
  std::vector<double> frequencies;                // one or two, Hz
  std::vector<std::pair<uint32_t, uint32_t>> cadence;  // (on ms, off ms); empty: continuous
  Tone tone;
};

// The five rows of a region: dial, ringback, busy, congestion, call waiting.
std::vector<ToneSpec> region_table(ToneRegion region);

struct ToneDetectorConfig {
  double min_level_dbm0 = -38.0;
  double snr_db = 6.0;
  double spread_db = 10.0;
  double cadence_tolerance = 0.2;
  double sit_max_offset_hz = 50.0;
  uint32_t sit_min_ms = 250;
  uint32_t sit_max_ms = 410;
  uint32_t cadence_min_tolerance_ms = 40;
  uint32_t continuous_ms = 2500;
  uint32_t cycles = 1;  // 1 to 4
  uint32_t sit_max_pause_ms = 40;
};

struct ToneReport {
  Tone tone;
  uint64_t at;  // samples from the detector's creation
  bool operator==(const ToneReport&) const = default;
};

struct SpecialInformationReport {
  std::array<double, 3> frequencies_hz;
  std::array<uint32_t, 3> lengths_ms;
  uint64_t at;
};

using ProgressReport = std::variant<ToneReport, SpecialInformationReport>;

struct Segment {
  double start;
  double length;
};

// A group's recent segments, oldest first: bursts and the gaps between them.
struct SegmentRing {
  static constexpr size_t kHeld = 18;
  std::vector<Segment> segments;
};
void push_segment(SegmentRing& ring, double start, double length);
// The start of the newest run that fits `cycles` whole cycles of the cadence.
std::optional<double> cadence_matches(const SegmentRing& ring, std::span<const std::pair<uint32_t, uint32_t>> cadence,
                                      const ToneDetectorConfig& config, double samples_per_ms);

class ProgressDetector {
 public:
  ProgressDetector(bool wideband, std::vector<ToneSpec> table, ToneDetectorConfig config);

  void push(std::span<const int16_t> samples, std::vector<ProgressReport>& reports);

  std::optional<std::pair<size_t, double>> detect_group();
  std::optional<std::pair<size_t, double>> group_present(size_t group);
  std::optional<std::pair<size_t, double>> detect_sit();

  size_t group_count() const { return groups_.size(); }

 private:
  // One look-ahead entry: a hop and the strongest detection covering it.
  struct Entry {
    uint64_t hop;
    double hop_power;
    std::optional<size_t> x;
    double power = 0;
  };
  struct Lookahead {
    MeasureDelayLine line;  // a hop is decided a block's worth of hops later
    std::optional<Entry> previous;  // the last decided hop
  };
  struct Burst {
    bool running = false;
    bool reported = false;  // tones: reported as continuous
    size_t x = 0;
    double start = 0, end = 0;
    uint64_t last_hop = 0;
    double last_ratio = 0, last_power = 0;
  };
  enum class Kind { Tone, Sit };

  void on_hop(Kind kind, std::optional<std::pair<size_t, double>> detection, std::vector<ProgressReport>& reports);
  void decided(Kind kind, const Entry& e, const std::optional<Entry>& previous, std::vector<ProgressReport>& reports);
  void start_burst(Kind kind, size_t x, double start, double end);
  void end_burst(Kind kind, std::vector<ProgressReport>& reports);
  void close_gap(size_t group, double time);
  void cadence_step(size_t group, double start, double end, std::vector<ProgressReport>& reports);
  void sit_segment(size_t tone, double start, double end, std::vector<ProgressReport>& reports);
  void reset_sit();
  std::optional<double> sit_boundary(size_t from, size_t to, uint64_t hop, double from_start) const;

  std::vector<ToneSpec> specs_;
  ToneDetectorConfig config_;
  std::vector<double> frequencies_;
  std::vector<std::vector<size_t>> groups_;
  std::vector<size_t> spec_group_;
  GoertzelBank tone_bank_;
  GoertzelBank sit_bank_;
  double tone_power_min_, snr_, spread_;
  double samples_per_ms_;
  Lookahead tone_ahead_{MeasureDelayLine(5), {}};
  Lookahead sit_ahead_{MeasureDelayLine(4), {}};
  Burst tone_burst_, sit_burst_;
  struct GroupSegments {
    std::optional<double> open_start;
    SegmentRing ring;
  };
  std::vector<GroupSegments> group_segments_;
  std::vector<bool> spec_reported_;
  // The special information sequence.
  uint32_t sit_count_ = 0;
  double sit_first_start_ = 0;
  std::array<double, 3> sit_lengths_{};
  double sit_last_end_ = 0;
  std::array<double, 3> sit_offset_sum_{};
  std::array<uint32_t, 3> sit_offset_count_{};
  // Each SIT tone's magnitude in the blocks of the last hops, by hop number
  // modulo the ring's size: where one tone follows another within a hop,
  // their shares of the block centred there place the change.
  std::array<std::array<double, 3>, 8> sit_magnitudes_{};
};

}  // namespace tovrek::media
