#include "tovrek-media/inband/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tovrek-media/levels.hpp"

namespace tovrek::media {
namespace {

// Two and four lanes, so the recursions and sums run several bins at a time.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef float Lanes4 __attribute__((vector_size(16)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float lane_sum(Lanes4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace

double sine_power_at_dbm0(double level_dbm0) {
  const double amplitude = dbm0_to_amplitude(level_dbm0);
  return amplitude * amplitude / 2.0;
}

double power_ratio(double db) { return std::pow(10.0, db / 10.0); }

uint64_t round_sample_time(double t) {
  if (!(t > 0)) return 0;
  return static_cast<uint64_t>(std::floor(t + 0.5));
}

double hann_response(double u) {
  double a = std::fabs(u);
  if (a < 1e-9) return 1.0;
  if (std::fabs(a - 1.0) < 1e-9) return 0.5;
  return std::sin(M_PI * a) / (M_PI * a) / (1.0 - u * u);
}

GoertzelBank::GoertzelBank(bool wideband, uint32_t block_ms, uint32_t hop_ms, std::span<const double> freqs)
    : rate_hz_(wideband ? 16000.0 : 8000.0),
      n_(size_t{block_ms} * (wideband ? 16 : 8)),
      h_(size_t{hop_ms} * (wideband ? 16 : 8)) {
  window_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n_));
    window_sum_ += window_[i];
    window_energy_ += window_[i] * window_[i];
  }
  ring_.assign(n_ + h_, 0.0);
  hop_buf_.assign(h_, 0.0);
  hop_energies_.assign(h_ ? (n_ + h_ - 1) / h_ : 0, 0.0);
  for (double f : freqs) {
    double w = 2.0 * M_PI * f / rate_hz_;
    table_.push_back(Bin{f, 2.0 * std::cos(w), std::cos(w), std::sin(w), std::cos(w * double(h_)),
                         std::sin(w * double(h_)), std::cos(w * double(n_ - 1)), std::sin(w * double(n_ - 1))});
  }
  windowed_.assign(n_, 0.0);
  block_f_.assign(n_, 0.0f);
  window_f_.resize(n_);
  for (size_t i = 0; i < n_; ++i) window_f_[i] = static_cast<float>(window_[i]);
  rows_f_.resize(table_.size() * 2 * n_);
  for (size_t b = 0; b < table_.size(); ++b) {
    const double w = 2.0 * M_PI * table_[b].f / rate_hz_;
    for (size_t i = 0; i < n_; ++i) {
      rows_f_[(2 * b) * n_ + i] = static_cast<float>(window_[i] * std::cos(w * double(i)));
      rows_f_[(2 * b + 1) * n_ + i] = static_cast<float>(window_[i] * std::sin(w * double(i)));
    }
  }
  current_.assign(table_.size(), Complex{});
  previous_.assign(table_.size(), Complex{});
  s1_.assign(table_.size(), 0.0);
  s2_.assign(table_.size(), 0.0);
}

bool GoertzelBank::push_sample(int16_t sample) {
  hop_buf_[hop_fill_++] = sample;
  hop_sum_ += int64_t{sample} * sample;
  if (hop_fill_ < h_) return false;
  std::copy(ring_.begin() + h_, ring_.end(), ring_.begin());
  std::copy(hop_buf_.begin(), hop_buf_.end(), ring_.end() - h_);
  const size_t kept = n_ > h_ ? n_ - h_ : 0;
  std::copy(block_f_.end() - kept, block_f_.end(), block_f_.begin());
  for (size_t i = kept; i < n_; ++i) block_f_[i] = static_cast<float>(hop_buf_[h_ - (n_ - i)]);
  hop_power_ = double(hop_sum_) / double(h_);
  if (!hop_energies_.empty()) hop_energies_[hops_ % hop_energies_.size()] = double(hop_sum_);
  hop_sum_ = 0;
  hop_fill_ = 0;
  hop_index_ = hops_;
  hops_ += 1;
  return true;
}

std::pair<size_t, bool> GoertzelBank::push(std::span<const int16_t> samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (push_sample(samples[i])) return {i + 1, true};
  return {samples.size(), false};
}

double GoertzelBank::recent_energy() const {
  double total = 0;
  for (double e : hop_energies_) total += e;
  return total;
}

void GoertzelBank::goertzel(const double* x, const double* w, std::vector<Complex>& out) {
  // Eight bins at a time in registers; each bin's recursion is the plain one,
  // step for step, so the values do not depend on how many run together.
  const size_t bins = table_.size();
  for (size_t b0 = 0; b0 < bins; b0 += 8) {
    const size_t b1 = std::min(bins, b0 + 8);
    Lanes2 c[4] = {}, s1[4] = {}, s2[4] = {};
    for (size_t b = b0; b < b1; ++b) c[(b - b0) / 2][(b - b0) % 2] = table_[b].two_cos;
    for (size_t n = 0; n < n_; ++n) {
      const double v = w ? x[n] * w[n] : x[n];
      for (size_t l = 0; l < 4; ++l) {
        const Lanes2 s = v + c[l] * s1[l] - s2[l];
        s2[l] = s1[l];
        s1[l] = s;
      }
    }
    for (size_t b = b0; b < b1; ++b) {
      s1_[b] = s1[(b - b0) / 2][(b - b0) % 2];
      s2_[b] = s2[(b - b0) / 2][(b - b0) % 2];
    }
  }
  for (size_t b = 0; b < bins; ++b)
    out[b] = Complex(s1_[b] - table_[b].cos * s2_[b], table_[b].sin * s2_[b]);
}

void GoertzelBank::bound_scan() {
  if (bounded_at_ == hops_) return;
  Lanes4 acc = {};
  size_t i = 0;
  for (; i + 4 <= n_; i += 4) {
    const Lanes4 v = load4(&block_f_[i]) * load4(&window_f_[i]);
    acc += v * v;
  }
  float energy = lane_sum(acc);
  for (; i < n_; ++i) energy += (block_f_[i] * window_f_[i]) * (block_f_[i] * window_f_[i]);
  energy_f_ = energy;
  bounded_at_ = hops_;
}

GoertzelBank::PowerRange GoertzelBank::block_power_range() {
  bound_scan();
  if (!(window_energy_ > 0)) return {0, 0};
  // A sum of n positive single-precision terms is within n units of its
  // last place of the true sum; 1e-3 covers that many times over.
  return {energy_f_ * (1 - 1e-3) / window_energy_, energy_f_ * (1 + 1e-3) / window_energy_};
}

double GoertzelBank::magnitude_bound(size_t first, size_t count) {
  bound_scan();
  const size_t last = std::min(table_.size(), first + count);
  double largest = 0;
  for (size_t b = first; b < last;) {
    // Four bins per pass over the block: each bin's cosine and sine sums.
    const size_t take = std::min<size_t>(4, last - b);
    Lanes4 re[4] = {}, im[4] = {};
    size_t i = 0;
    for (; i + 4 <= n_; i += 4) {
      const Lanes4 x = load4(&block_f_[i]);
      for (size_t k = 0; k < take; ++k) {
        re[k] += x * load4(&rows_f_[(2 * (b + k)) * n_ + i]);
        im[k] += x * load4(&rows_f_[(2 * (b + k) + 1) * n_ + i]);
      }
    }
    for (size_t k = 0; k < take; ++k) {
      double r = lane_sum(re[k]), m = lane_sum(im[k]);
      for (size_t j = i; j < n_; ++j) {
        r += double(block_f_[j]) * rows_f_[(2 * (b + k)) * n_ + j];
        m += double(block_f_[j]) * rows_f_[(2 * (b + k) + 1) * n_ + j];
      }
      largest = std::max(largest, std::sqrt(r * r + m * m));
    }
    b += take;
  }
  // The error of either sum is below about n + 2 units in the last place of
  // sum |x·w|, which is at most sqrt(n · energy); the exact recursion's own
  // error is smaller still. 1e-4 of that bound covers both many times over.
  return largest + 1e-4 * std::sqrt(double(n_) * energy_f_ * (1 + 1e-3));
}

void GoertzelBank::analyse() {
  if (analysed_at_ == hops_) return;
  if (analysed_at_ != 0 && analysed_at_ + 1 == hops_) {
    std::swap(current_, previous_);
    previous_at_ = analysed_at_;
    previous_valid_ = true;
  } else if (hops_ >= 2 && !(previous_valid_ && previous_at_ == hops_ - 1)) {
    goertzel(ring_.data(), window_.data(), previous_);
    previous_at_ = hops_ - 1;
    previous_valid_ = true;
  }
  double energy = 0;
  for (size_t i = 0; i < n_; ++i) {
    windowed_[i] = ring_[h_ + i] * window_[i];
    energy += windowed_[i] * windowed_[i];
  }
  goertzel(windowed_.data(), nullptr, current_);
  block_power_ = window_energy_ > 0 ? energy / window_energy_ : 0.0;
  analysed_at_ = hops_;
}

BinMeasurement GoertzelBank::measure_bin(size_t k) const {
  BinMeasurement m;
  if (k >= table_.size() || k >= current_.size()) return m;
  const Bin& b = table_[k];
  const Complex x = current_[k];
  m.magnitude = std::abs(x);
  m.spectrum = x * Complex(b.cos_last, -b.sin_last);
  m.kind = BinMeasurement::Kind::WithoutPhase;
  if (hops_ > 1 && previous_valid_ && previous_at_ == hops_ - 1 && x != Complex{}) {
    const Complex p = previous_[k];
    if (p == Complex{}) return m;
    const Complex advance = x * std::conj(p) * Complex(b.cos_hop, -b.sin_hop);
    const double dphi = std::atan2(advance.imag(), advance.real());
    m.offset_hz = dphi * rate_hz_ / (2.0 * M_PI * double(h_));
    const double u = m.offset_hz / (rate_hz_ / double(n_));
    const double g = std::fabs(hann_response(u));
    m.kind = BinMeasurement::Kind::WithPhase;
    if (window_sum_ > 0 && g > 0.05) {
      const double a = 2.0 * m.magnitude / (window_sum_ * g);
      m.power = a * a / 2.0;
    }
  }
  return m;
}

Complex GoertzelBank::goertzel_at(const Bin& b) const {
  double s1 = 0, s2 = 0;
  for (size_t n = 0; n < n_; ++n) {
    double s = windowed_[n] + b.two_cos * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return Complex(s1 - b.cos * s2, b.sin * s2);
}

Complex GoertzelBank::dft_at(double f) const {
  const double w = 2.0 * M_PI * f / rate_hz_;
  Bin b{f, 2.0 * std::cos(w), std::cos(w), std::sin(w), 0, 0, std::cos(w * double(n_ - 1)), std::sin(w * double(n_ - 1))};
  return goertzel_at(b) * Complex(b.cos_last, -b.sin_last);
}

std::pair<Complex, double> GoertzelBank::predict_leakage(std::span<const ToneEstimate> tones, double target_hz,
                                                         Complex sum, double weight) const {
  const double delta = rate_hz_ / double(n_);
  for (const auto& t : tones) {
    if (t.bin >= table_.size()) continue;
    BinMeasurement m = measure_bin(t.bin);
    if (m.kind == BinMeasurement::Kind::NoSuchBin) continue;
    const double fk = table_[t.bin].f;
    const double g1 = hann_response((fk - t.frequency_hz) / delta);
    if (std::fabs(g1) < 0.05) continue;
    const double g2 = hann_response((target_hz - t.frequency_hz) / delta);
    const double u3 = (fk - target_hz) / delta;
    const double g3 = hann_response(u3);
    sum += m.spectrum * std::polar(1.0, M_PI * u3) * (g2 / g1);
    weight += (g2 / g1) * g3;
  }
  return {sum, weight};
}

std::optional<std::pair<size_t, BinMeasurement>> GoertzelBank::pick_peak(size_t g) const {
  if (g + 4 > table_.size()) return std::nullopt;
  double powers[4];
  double max_power = -1;
  for (size_t i = 0; i < 4; ++i) {
    powers[i] = std::norm(current_[g + i]);
    if (!std::isnan(powers[i])) max_power = std::max(max_power, powers[i]);
  }
  const double threshold = 0.999999999 * max_power;
  std::optional<size_t> pick;
  double best_mag = -1;
  for (size_t i = 0; i < 4; ++i) {
    if (std::isnan(powers[i]) || powers[i] < threshold) continue;
    double mag = std::abs(current_[g + i]);
    if (!pick || mag >= best_mag) {
      pick = i;
      best_mag = mag;
    }
  }
  if (!pick) return std::nullopt;
  BinMeasurement m = measure_bin(g + *pick);
  if (m.kind == BinMeasurement::Kind::NoSuchBin) return std::nullopt;
  return std::make_pair(*pick, m);
}

}  // namespace tovrek::media
