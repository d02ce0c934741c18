#include "tovrek-media/inband/dtmf.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::media {
namespace {

// Each hop analyses the last block.
constexpr uint32_t kBlockMs = 20, kHopMs = 5;

constexpr uint8_t kKeypad[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};

std::vector<double> dtmf_frequencies() {
  std::vector<double> f(kDtmfRows, kDtmfRows + 4);
  f.insert(f.end(), kDtmfColumns, kDtmfColumns + 4);
  return f;
}

}  // namespace

uint8_t dtmf_code(size_t row, size_t column) { return kKeypad[row][column]; }

size_t dtmf_row_of(uint8_t code) {
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c)
      if (kKeypad[r][c] == code) return r;
  return 0;
}

size_t dtmf_column_of(uint8_t code) {
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 4; ++c)
      if (kKeypad[r][c] == code) return c;
  return 0;
}

struct DtmfDetector::Limits {
  DtmfConfig config;
  double tone_power_min, column_above_row, row_above_column, other_below, harmonic_below;
  double min_on, min_gap;
  double drift_tolerance;
  double row_gain, column_gain;

  explicit Limits(bool wideband)
      : tone_power_min(sine_power_at_dbm0(config.min_level_dbm0)),
        column_above_row(power_ratio(config.column_above_row_db)),
        row_above_column(power_ratio(config.row_above_column_db)),
        other_below(power_ratio(config.other_below_db)),
        harmonic_below(power_ratio(config.harmonic_below_db)),
        min_on(double(config.min_on_ms) * (wideband ? 16 : 8)),
        min_gap(double(config.min_gap_ms) * (wideband ? 16 : 8)),
        drift_tolerance(2.0 * config.max_offset * 5.0 / double(config.min_on_ms)),
        row_gain(least_gain(wideband, kDtmfRows[3])),
        column_gain(least_gain(wideband, kDtmfColumns[3])) {}

  // The window's least response to a tone of a group within the frequency
  // limit (its highest frequency lying furthest from its bin), a little below.
  double least_gain(bool wideband, double largest_nominal) const {
    const double rate_hz = wideband ? 16000.0 : 8000.0;
    const double block_len = double(kBlockMs) * (wideband ? 16 : 8);
    const double u = config.max_offset * largest_nominal / (rate_hz / block_len);
    return std::fabs(hann_response(u * 1.001)) * (1.0 - 1e-6);
  }
};

const DtmfDetector::Limits& DtmfDetector::limits_for(bool wideband) {
  static const Limits narrow(false), wide(true);
  return wideband ? wide : narrow;
}

DtmfDetector::DtmfDetector(bool wideband)
    : bank_(wideband, kBlockMs, kHopMs, dtmf_frequencies()),
      limits_(&limits_for(wideband)),
      lookahead_(kBlockMs / kHopMs) {}

DtmfHop DtmfDetector::analyse_hop() {
  DtmfHop none;
  if (bank_.recent_energy() < 2.0 * limits_->tone_power_min * bank_.window_energy() * 0.999999999) return none;
  if (!may_hold_digit()) return none;
  bank_.analyse();
  if (bank_.block_power() < 2.0 * limits_->tone_power_min) return none;
  auto row = bank_.pick_peak(0);
  auto col = bank_.pick_peak(4);
  using K = BinMeasurement::Kind;
  if (!row || !col || row->second.kind != K::WithPhase || col->second.kind != K::WithPhase) return none;
  const size_t r = row->first, c = col->first;
  const double row_nominal = kDtmfRows[r], col_nominal = kDtmfColumns[c];
  if (std::fabs(row->second.offset_hz) > limits_->config.max_offset * row_nominal) return none;
  if (std::fabs(col->second.offset_hz) > limits_->config.max_offset * col_nominal) return none;
  const double pr = row->second.power, pc = col->second.power;
  if (pr < limits_->tone_power_min || pc < limits_->tone_power_min) return none;
  if (pc > limits_->column_above_row * pr || pr > limits_->row_above_column * pc) return none;
  const double s = pr + pc;
  if (std::max(bank_.block_power() - s, 0.0) * limits_->other_below > s) return none;

  const double row_hz = row_nominal + row->second.offset_hz;
  const double col_hz = col_nominal + col->second.offset_hz;
  const ToneEstimate tones[2] = {{r, row_hz, pr}, {4 + c, col_hz, pc}};
  for (const auto& t : tones) {
    const double fh = 2.0 * t.frequency_hz;
    auto [leak, weight] = bank_.predict_leakage(tones, fh, Complex{}, 0.0);
    const double residual = std::abs(bank_.dft_at(fh) - leak);
    double harmonic = 0;
    if (bank_.window_sum() > 0) {
      const double a = (2.0 * residual / std::max(1.0 - weight, 0.1)) / bank_.window_sum();
      harmonic = a * a / 2.0;
    }
    if (harmonic > t.power * limits_->harmonic_below) return none;
  }
  return DtmfHop{row_hz, col_hz, s, dtmf_code(r, c)};
}

// Rules a digit out from bounds that cost a fraction of the analysis: a
// digit needs both tones at the least level, the pair holding all but a tenth
// of the block, and neither tone too far below the other. A tone within the
// frequency limit has its power corrected by at most the window's response at
// that limit, so bounds on the bins' magnitudes bound the tones' powers.
bool DtmfDetector::may_hold_digit() {
  const double slack = 1.0 - 1e-6;
  if (!(bank_.window_sum() > 0)) return !(bank_.block_power_range().high < 2.0 * limits_->tone_power_min);
  auto power_bound = [&](size_t first, double gain) {
    const double a = 2.0 * bank_.magnitude_bound(first, 4) / (bank_.window_sum() * gain);
    return a * a / 2.0;
  };
  // The tests in the order of their cost: the row bound alone rules out
  // most audio before the block's energy is summed.
  const double row = power_bound(0, limits_->row_gain);
  if (row < limits_->tone_power_min * slack) return false;
  const GoertzelBank::PowerRange block = bank_.block_power_range();
  if (block.high < 2.0 * limits_->tone_power_min) return false;
  // S >= block power * other / (1 + other), from max(block - S, 0) * other <= S.
  const double pair_least = block.low * limits_->other_below / (1.0 + limits_->other_below) * slack;
  if (row * (1.0 + limits_->column_above_row) < pair_least) return false;
  const double column = power_bound(4, limits_->column_gain);
  if (column < limits_->tone_power_min * slack || column * (1.0 + limits_->row_above_column) < pair_least) return false;
  return row + column >= pair_least;
}

bool DtmfDetector::consistent(const DtmfHop& hop) const {
  if (!hop.digit || !last_digit_ || *hop.digit != *last_digit_) return true;
  const double row_nominal = kDtmfRows[dtmf_row_of(*hop.digit)];
  const double col_nominal = kDtmfColumns[dtmf_column_of(*hop.digit)];
  if (std::fabs(hop.row_hz - last_row_hz_) > limits_->drift_tolerance * row_nominal) return false;
  if (std::fabs(hop.column_hz - last_column_hz_) > limits_->drift_tolerance * col_nominal) return false;
  return true;
}

void DtmfDetector::push(std::span<const int16_t> samples, std::vector<DtmfEvent>& events) {
  // A frame's hops touch every line of the detector and of its samples,
  // all likely evicted since the last frame: asked for at once, the misses
  // overlap.
  const auto* self = reinterpret_cast<const unsigned char*>(this);
  for (size_t line = 64; line < sizeof(*this); line += 64) __builtin_prefetch(self + line, 1);
  bank_.prefetch();
  while (!samples.empty()) {
    auto [used, hop_done] = bank_.push(samples);
    samples = samples.subspan(used);
    if (!hop_done) continue;
    DtmfHop r = analyse_hop();
    const bool counts = r.digit && consistent(r);
    // A hop without a digit after another leaves the line as it was: only
    // the digit is read then.
    if (r.digit || last_digit_) {
      last_row_hz_ = r.row_hz;
      last_column_hz_ = r.column_hz;
      last_digit_ = r.digit;
    }
    std::optional<DelayAnnotation> heard;
    if (counts) heard = DelayAnnotation{*r.digit, r.power};
    auto oldest = lookahead_.push(bank_.hop_index(), bank_.hop_power(), heard);
    if (!oldest) continue;
    Entry e{oldest->value, oldest->level, std::nullopt, std::nullopt};
    if (oldest->annotation) {
      e.tone_power = oldest->annotation->score;
      e.digit = static_cast<uint8_t>(oldest->annotation->id);
    }
    decide(e, events);
  }
}

void DtmfDetector::end_digit(std::vector<DtmfEvent>& events) {
  if (state_ == State::Idle) return;
  if (state_ == State::Pending) {
    if (end_ - start_ < limits_->min_on) {
      state_ = State::Idle;
      return;
    }
    events.push_back(DtmfEvent{DtmfEvent::Kind::DigitStarted, digit_, round_sample_time(start_)});
  }
  uint64_t s = round_sample_time(start_);
  events.push_back(DtmfEvent{DtmfEvent::Kind::DigitEnded, digit_, s, std::max(s, round_sample_time(end_))});
  state_ = State::Idle;
}

void DtmfDetector::start_digit(uint8_t digit, double start, double end) {
  digit_ = digit;
  start_ = start;
  end_ = end;
  state_ = State::Pending;
}

void DtmfDetector::decide(const Entry& e, std::vector<DtmfEvent>& events) {
  const double H = double(bank_.hop_len());
  const double h = double(e.hop);
  const double p = e.hop_power;
  const double s = e.tone_power.value_or(0.0);
  const bool absent = !e.digit || s <= 0 || p < s / 2;
  if (absent) {
    if (state_ != State::Idle) {
      if (e.hop == last_hop_ + 1) {
        const double q = last_power_ > 0 ? p / last_power_ : 0.0;
        end_ = h * H - (1.0 - std::clamp(last_ratio_, 0.0, 1.0)) * H + std::clamp(q, 0.0, 0.5) * H;
      }
      if (h * H + H / 2 - end_ >= limits_->min_gap) end_digit(events);
    }
  } else {
    const double r = std::clamp(p / s, 0.0, 1.0);
    const double q = previous_absent_ ? previous_hop_power_ / s : 0.0;
    const double start_est = h * H + (1.0 - r) * H - std::clamp(q, 0.0, 0.5) * H;
    const double end_est = h * H + r * H;
    if (state_ == State::Idle || *e.digit != digit_) {
      end_digit(events);
      start_digit(*e.digit, start_est, end_est);
    } else if (e.hop != last_hop_ + 1 && start_est - end_ >= limits_->min_gap) {
      end_digit(events);
      start_digit(*e.digit, start_est, end_est);
    } else {
      end_ = end_est;
    }
    last_hop_ = e.hop;
    last_ratio_ = r;
    last_power_ = s;
    if (state_ == State::Pending && end_ - start_ >= limits_->min_on) {
      events.push_back(DtmfEvent{DtmfEvent::Kind::DigitStarted, digit_, round_sample_time(start_)});
      state_ = State::Reported;
    }
  }
  previous_absent_ = absent;
  previous_hop_power_ = p;
}

}  // namespace tovrek::media
