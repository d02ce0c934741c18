#include "tovrek-media/inband/progress.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::media {
namespace {

constexpr double kSitNominal[3] = {950, 1400, 1800};
constexpr double kToneBridgeMs = 40, kSitBridgeMs = 10;

}  // namespace

std::vector<ToneSpec> region_table(ToneRegion region) {
  using T = Tone;
  switch (region) {
    case ToneRegion::Europe:
      return {{{425}, {}, T::Dial},
              {{425}, {{1000, 4000}}, T::Ringback},
              {{425}, {{500, 500}}, T::Busy},
              {{425}, {{250, 250}}, T::Congestion},
              {{425}, {{200, 200}, {200, 4400}}, T::CallWaiting}};
    case ToneRegion::NorthAmerica:
      return {{{350, 440}, {}, T::Dial},
              {{440, 480}, {{2000, 4000}}, T::Ringback},
              {{480, 620}, {{500, 500}}, T::Busy},
              {{480, 620}, {{250, 250}}, T::Congestion},
              {{440}, {{300, 9700}}, T::CallWaiting}};
    case ToneRegion::UnitedKingdom:
      return {{{350, 440}, {}, T::Dial},
              {{400, 450}, {{400, 200}, {400, 2000}}, T::Ringback},
              {{400}, {{375, 375}}, T::Busy},
              {{400}, {{400, 350}, {225, 525}}, T::Congestion},
              {{400}, {{100, 2000}}, T::CallWaiting}};
  }
  return {};
}

void push_segment(SegmentRing& ring, double start, double length) {
  if (ring.segments.size() >= SegmentRing::kHeld) ring.segments.erase(ring.segments.begin(), ring.segments.begin() + 2);
  ring.segments.push_back(Segment{start, length});
}

std::optional<double> cadence_matches(const SegmentRing& ring, std::span<const std::pair<uint32_t, uint32_t>> cadence,
                                      const ToneDetectorConfig& config, double unit) {
  if (cadence.empty()) return std::nullopt;
  const size_t l = 2 * cadence.size();
  const size_t need = l * config.cycles + 1;
  if (ring.segments.size() < need) return std::nullopt;
  const Segment* seg = ring.segments.data() + (ring.segments.size() - need);
  auto element = [&](size_t i) {
    const auto& pair = cadence[(i % l) / 2];
    return double(i % 2 == 0 ? pair.first : pair.second);
  };
  for (size_t p = 0; p < l; p += 2) {
    bool all = true;
    for (size_t j = 0; j < need && all; ++j) {
      const double e = element(p + j);
      const double tolerance = std::max(config.cadence_tolerance * e, double(config.cadence_min_tolerance_ms));
      all = std::fabs(seg[j].length / unit - e) <= tolerance;
    }
    if (all) return seg[0].start;
  }
  return std::nullopt;
}

ProgressDetector::ProgressDetector(bool wideband, std::vector<ToneSpec> table, ToneDetectorConfig config)
    : specs_(std::move(table)),
      config_(config),
      frequencies_([&] {
        std::vector<double> f;
        for (const auto& s : specs_)
          for (double hz : s.frequencies)
            if (std::none_of(f.begin(), f.end(), [&](double g) { return std::fabs(g - hz) <= 0.5; })) f.push_back(hz);
        return f;
      }()),
      tone_bank_(wideband, 50, 10, frequencies_),
      sit_bank_(wideband, 20, 5, kSitNominal),
      tone_power_min_(sine_power_at_dbm0(config.min_level_dbm0)),
      snr_(power_ratio(config.snr_db)),
      spread_(power_ratio(config.spread_db)),
      samples_per_ms_(wideband ? 16.0 : 8.0) {
  config_.cycles = std::clamp<uint32_t>(config_.cycles, 1, 4);
  for (const auto& s : specs_) {
    std::vector<size_t> bins;
    for (double hz : s.frequencies)
      for (size_t i = 0; i < frequencies_.size(); ++i)
        if (std::fabs(frequencies_[i] - hz) <= 0.5) bins.push_back(i);
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    auto it = std::find(groups_.begin(), groups_.end(), bins);
    if (it == groups_.end()) {
      groups_.push_back(bins);
      it = groups_.end() - 1;
    }
    spec_group_.push_back(size_t(it - groups_.begin()));
  }
  group_segments_.resize(groups_.size());
  spec_reported_.assign(specs_.size(), false);
}

std::optional<std::pair<size_t, double>> ProgressDetector::group_present(size_t group) {
  double sum = 0, p_max = 0, p_min = INFINITY;
  for (size_t bin : groups_[group]) {
    BinMeasurement m = tone_bank_.measure_bin(bin);
    double p = 0;
    if (m.kind != BinMeasurement::Kind::NoSuchBin && tone_bank_.window_sum() > 0) {
      const double a = 2.0 * m.magnitude / tone_bank_.window_sum();
      p = a * a / 2.0;
    }
    sum += p;
    p_max = std::max(p_max, p);
    p_min = std::min(p_min, p);
  }
  if (sum < tone_power_min_) return std::nullopt;
  if (sum < std::max(tone_bank_.block_power() - sum, 0.0) * snr_) return std::nullopt;
  if (p_min * spread_ < p_max) return std::nullopt;
  return std::make_pair(group, sum);
}

std::optional<std::pair<size_t, double>> ProgressDetector::detect_group() {
  tone_bank_.analyse();
  std::optional<std::pair<size_t, double>> best;
  for (size_t g = 0; g < groups_.size(); ++g) {
    auto present = group_present(g);
    if (present && (!best || present->second >= best->second)) best = present;
  }
  return best;
}

std::optional<std::pair<size_t, double>> ProgressDetector::detect_sit() {
  sit_bank_.analyse();
  auto& magnitudes = sit_magnitudes_[sit_bank_.hop_index() % sit_magnitudes_.size()];
  size_t pick = 0;
  BinMeasurement best = sit_bank_.measure_bin(0);
  magnitudes[0] = best.magnitude;
  for (size_t i = 1; i < 3; ++i) {
    BinMeasurement m = sit_bank_.measure_bin(i);
    magnitudes[i] = m.magnitude;
    if (m.magnitude >= best.magnitude) {
      pick = i;
      best = m;
    }
  }
  if (best.kind != BinMeasurement::Kind::WithPhase) return std::nullopt;
  if (std::fabs(best.offset_hz) > config_.sit_max_offset_hz) return std::nullopt;
  if (best.power < tone_power_min_) return std::nullopt;
  if (std::max(sit_bank_.block_power() - best.power, 0.0) * snr_ > best.power) return std::nullopt;
  sit_offset_sum_[pick] += best.offset_hz;
  sit_offset_count_[pick] += 1;
  return std::make_pair(pick, best.power);
}

void ProgressDetector::push(std::span<const int16_t> samples, std::vector<ProgressReport>& reports) {
  for (int16_t x : samples) {
    if (tone_bank_.push_sample(x)) on_hop(Kind::Tone, detect_group(), reports);
    if (sit_bank_.push_sample(x)) on_hop(Kind::Sit, detect_sit(), reports);
  }
}

void ProgressDetector::on_hop(Kind kind, std::optional<std::pair<size_t, double>> detection,
                              std::vector<ProgressReport>& reports) {
  GoertzelBank& bank = kind == Kind::Tone ? tone_bank_ : sit_bank_;
  Lookahead& ahead = kind == Kind::Tone ? tone_ahead_ : sit_ahead_;
  std::optional<DelayAnnotation> heard;
  if (detection) heard = DelayAnnotation{static_cast<uint32_t>(detection->first), detection->second};
  auto left = ahead.line.push(bank.hop_index(), bank.hop_power(), heard);
  if (!left) return;
  Entry oldest{left->value, left->level, std::nullopt, 0};
  if (left->annotation) {
    oldest.x = left->annotation->id;
    oldest.power = left->annotation->score;
  }
  // A decided hop holds its detection only when it carried enough of the power.
  if (!(oldest.x && oldest.power > 0 && oldest.hop_power >= oldest.power / 2)) oldest.x.reset();
  std::optional<Entry> previous = ahead.previous;
  ahead.previous = oldest;
  decided(kind, oldest, previous, reports);
}

void ProgressDetector::start_burst(Kind kind, size_t x, double start, double end) {
  Burst& b = kind == Kind::Tone ? tone_burst_ : sit_burst_;
  if (kind == Kind::Tone) close_gap(x, start);
  b = Burst{true, false, x, start, end, 0, 0, 0};
}

void ProgressDetector::end_burst(Kind kind, std::vector<ProgressReport>& reports) {
  Burst& b = kind == Kind::Tone ? tone_burst_ : sit_burst_;
  if (!b.running) return;
  b.running = false;
  if (kind == Kind::Tone)
    cadence_step(b.x, b.start, b.end, reports);
  else
    sit_segment(b.x, b.start, b.end, reports);
}

void ProgressDetector::decided(Kind kind, const Entry& e, const std::optional<Entry>& previous,
                               std::vector<ProgressReport>& reports) {
  Burst& b = kind == Kind::Tone ? tone_burst_ : sit_burst_;
  const GoertzelBank& bank = kind == Kind::Tone ? tone_bank_ : sit_bank_;
  const double H = double(bank.hop_len());
  const double h = double(e.hop);
  const double gap = (kind == Kind::Tone ? kToneBridgeMs : kSitBridgeMs) * samples_per_ms_;
  if (e.x) {
    const double s = e.power;
    const double r = std::clamp(e.hop_power / s, 0.0, 1.0);
    const double q = previous && !previous->x ? previous->hop_power / s : 0.0;
    const double start_est = h * H + (1.0 - r) * H - std::clamp(q, 0.0, 0.5) * H;
    const double end_est = h * H + r * H;
    // Back to back, the hop holding the change may carry both tones at one
    // level, so its power cannot place the change; the tones' shares can.
    std::optional<double> change;
    if (kind == Kind::Sit && b.running && b.x != *e.x && e.hop == b.last_hop + 1)
      change = sit_boundary(b.x, *e.x, e.hop, b.start);
    if (change) {
      b.end = *change;
      end_burst(kind, reports);
      start_burst(kind, *e.x, *change, std::max(end_est, *change));
    } else if (!b.running || b.x != *e.x) {
      end_burst(kind, reports);
      start_burst(kind, *e.x, start_est, end_est);
    } else if (e.hop != b.last_hop + 1 && start_est - b.end >= gap) {
      end_burst(kind, reports);
      start_burst(kind, *e.x, start_est, end_est);
    } else {
      b.end = end_est;
    }
    b.last_hop = e.hop;
    b.last_ratio = r;
    b.last_power = s;
    if (kind == Kind::Tone && !b.reported && b.end - b.start >= double(config_.continuous_ms) * samples_per_ms_) {
      b.reported = true;
      for (size_t i = 0; i < specs_.size(); ++i)
        if (spec_group_[i] == b.x && specs_[i].cadence.empty())
          reports.push_back(ToneReport{specs_[i].tone, round_sample_time(b.start)});
    }
    return;
  }
  if (b.running) {
    if (e.hop == b.last_hop + 1) {
      const double q = b.last_power > 0 ? e.hop_power / b.last_power : 0.0;
      b.end = h * H - (1.0 - std::clamp(b.last_ratio, 0.0, 1.0)) * H + std::clamp(q, 0.0, 0.5) * H;
    }
    if (h * H + H / 2 - b.end >= gap) end_burst(kind, reports);
  }
  if (kind == Kind::Sit && !sit_burst_.running && sit_count_ > 0 &&
      h * H + H / 2 - sit_last_end_ > double(config_.sit_max_pause_ms) * samples_per_ms_)
    reset_sit();
}

void ProgressDetector::close_gap(size_t group, double time) {
  auto& gs = group_segments_[group];
  if (!gs.open_start) return;
  push_segment(gs.ring, *gs.open_start, time - *gs.open_start);
  gs.open_start.reset();
}

void ProgressDetector::cadence_step(size_t group, double start, double end, std::vector<ProgressReport>& reports) {
  auto& gs = group_segments_[group];
  push_segment(gs.ring, start, end - start);
  gs.open_start = end;
  for (size_t i = 0; i < specs_.size(); ++i) {
    if (spec_group_[i] != group || specs_[i].cadence.empty()) continue;
    auto run = cadence_matches(gs.ring, specs_[i].cadence, config_, samples_per_ms_);
    if (run) {
      if (!spec_reported_[i]) {
        spec_reported_[i] = true;
        reports.push_back(ToneReport{specs_[i].tone, round_sample_time(*run)});
      }
    } else {
      spec_reported_[i] = false;
    }
  }
}

void ProgressDetector::sit_segment(size_t tone, double start, double end, std::vector<ProgressReport>& reports) {
  const double d = end - start;
  if (d < double(config_.sit_min_ms) * samples_per_ms_ || d > double(config_.sit_max_ms) * samples_per_ms_) {
    reset_sit();
    return;
  }
  if (tone != sit_count_) {
    reset_sit();
    if (tone != 0) return;
  }
  if (tone == 0) sit_first_start_ = start;
  sit_lengths_[tone] = d;
  sit_count_ = uint32_t(tone) + 1;
  sit_last_end_ = end;
  if (sit_count_ == 3) {
    SpecialInformationReport r;
    for (size_t i = 0; i < 3; ++i) {
      r.frequencies_hz[i] =
          kSitNominal[i] + (sit_offset_count_[i] ? sit_offset_sum_[i] / sit_offset_count_[i] : 0.0);
      r.lengths_ms[i] = static_cast<uint32_t>(round_sample_time(sit_lengths_[i] / samples_per_ms_));
    }
    r.at = round_sample_time(sit_first_start_);
    reports.push_back(r);
  }
}

// The hop that starts tone `to` directly after tone `from` is decided once
// three more hops are analysed, so the blocks from the hop before it to three
// hops after it are known. In the block centred on the hop's start, each
// tone's magnitude relative to a block it fills is the windowed share of the
// block it sounds in; the Hann window's running sum turns the share of the
// earlier tone into where the change lies.
std::optional<double> ProgressDetector::sit_boundary(size_t from, size_t to, uint64_t hop, double from_start) const {
  if (hop < 1 || sit_bank_.hops() < hop + 4) return std::nullopt;
  const auto& ring = sit_magnitudes_;
  auto at = [&](uint64_t h) -> const std::array<double, 3>& { return ring[h % ring.size()]; };
  const double full_from = at(hop - 1)[from], full_to = at(hop + 3)[to];
  if (!(full_from > 0) || !(full_to > 0)) return std::nullopt;
  const double a = std::min(at(hop + 1)[from] / full_from, 1.0), b = std::min(at(hop + 1)[to] / full_to, 1.0);
  if (!(a + b > 0)) return std::nullopt;
  const double share = a / (a + b);
  // The periodic Hann window's running sum over the first u of the block is
  // u - sin(2 pi u) / (2 pi) of its whole; it rises steadily from 0 to 1.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double u = (lo + hi) / 2;
    if (u - std::sin(2 * M_PI * u) / (2 * M_PI) < share)
      lo = u;
    else
      hi = u;
  }
  const double H = double(sit_bank_.hop_len());
  const double block_start = double(hop + 1) * H + H - double(sit_bank_.block_len());
  // Within a hop of the one decided to start `to`, and not before `from` began.
  const double earliest = std::max(double(hop - 1) * H, from_start), latest = double(hop + 1) * H;
  if (earliest > latest) return std::nullopt;
  return std::clamp(block_start + (lo + hi) / 2 * double(sit_bank_.block_len()), earliest, latest);
}

void ProgressDetector::reset_sit() {
  sit_count_ = 0;
  sit_first_start_ = 0;
  sit_lengths_ = {};
  sit_last_end_ = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (sit_burst_.running && sit_burst_.x == i) continue;
    sit_offset_sum_[i] = 0;
    sit_offset_count_[i] = 0;
  }
}

}  // namespace tovrek::media
