#include "tovrek-media/inband/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "tovrek-media/cpu_features.hpp"
#if defined(TOVREK_MEDIA_AVX2)
#include <immintrin.h>
#define TOVREK_BOUNDS_AVX2 1
#endif

#include "tovrek-media/inband/sample_sums.hpp"
#include "tovrek-media/levels.hpp"

namespace tovrek::media {
namespace {

// Two and four lanes, so the recursions and sums run several bins at a time.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef float Lanes4 __attribute__((vector_size(16)));
typedef int16_t Shorts4 __attribute__((vector_size(8)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes4 load4(const int16_t* p) {
  Shorts4 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Lanes4);
}

float lane_sum(Lanes4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

#if defined(__SSE2__)
__m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Rows of at most 2^14 fit 16 bits; the bounds take four bins at a time.
constexpr int kLargestRowShift = 14;
constexpr size_t kBoundBins = 4;
// Hops of room behind the bank's samples, so the samples move back to the
// front every other hop rather than at each. Only one: every sample of the
// ring is touched once per pass, so a longer ring costs a call more cache
// lines each frame than the moves it saves.
constexpr size_t kSpareHops = 1;

// The row sums from eight accumulators of 32-bit lanes, summed in 64 bits,
// and the samples from `from` on that no full step took.
template <class Lanes, size_t Rows>
void finish_row_sums(const Lanes (&acc)[Rows], const int16_t* x, const int16_t* const* rows, size_t from, size_t n,
                     int64_t* sums) {
  constexpr size_t per_row = sizeof(Lanes) / sizeof(int32_t);
  int32_t lanes[per_row * Rows];
  std::memcpy(lanes, acc, sizeof lanes);
  for (size_t k = 0; k < Rows; ++k) {
    sums[k] = 0;
    for (size_t l = 0; l < per_row; ++l) sums[k] += lanes[per_row * k + l];
  }
  for (size_t i = from; i < n; ++i)
    for (size_t k = 0; k < Rows; ++k) sums[k] += int32_t{x[i]} * rows[k][i];
}

#if defined(TOVREK_BOUNDS_AVX2)
// Sixteen samples a step where the processor has them; integer sums come out
// the same, and the energy is a bound either way.
__attribute__((target("avx2"))) __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// An accumulator's eight 32-bit lanes as four 64-bit sums.
__attribute__((target("avx2"))) __m256i widened(__m256i a) {
  return _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(a)),
                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(a, 1)));
}

// Two accumulators' sums, each half of the register holding a part of both.
__attribute__((target("avx2"))) __m256i paired_sums(__m256i a, __m256i b) {
  const __m256i u = widened(a), v = widened(b);
  return _mm256_add_epi64(_mm256_unpacklo_epi64(u, v), _mm256_unpackhi_epi64(u, v));
}

// Four accumulators' totals from two pairs.
__attribute__((target("avx2"))) __m256i four_sums(__m256i p, __m256i q) {
  return _mm256_add_epi64(_mm256_permute2x128_si256(p, q, 0x20), _mm256_permute2x128_si256(p, q, 0x31));
}

// A row's two multiply-adds over 32 samples, added to its accumulator.
__attribute__((target("avx2"))) __m256i row_step(__m256i acc, __m256i v, __m256i w, const int16_t* row) {
  const __m256i both = _mm256_add_epi32(_mm256_madd_epi16(v, load16(row)), _mm256_madd_epi16(w, load16(row + 16)));
  return _mm256_add_epi32(acc, both);
}

__attribute__((target("avx2"))) void row_sums_avx2(const int16_t* x, const int16_t* const* rows, size_t n,
                                                   int64_t* sums) {
  // Eight named accumulators: an array of them, the compiler copies each
  // one at every step.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  // Thirty-two samples a step, then sixteen: a lane takes the same number
  // of multiply-adds either way.
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = load16(x + i), w = load16(x + i + 16);
    a0 = row_step(a0, v, w, rows[0] + i);
    a1 = row_step(a1, v, w, rows[1] + i);
    a2 = row_step(a2, v, w, rows[2] + i);
    a3 = row_step(a3, v, w, rows[3] + i);
    a4 = row_step(a4, v, w, rows[4] + i);
    a5 = row_step(a5, v, w, rows[5] + i);
    a6 = row_step(a6, v, w, rows[6] + i);
    a7 = row_step(a7, v, w, rows[7] + i);
  }
  for (; i + 16 <= n; i += 16) {
    const __m256i v = load16(x + i);
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(v, load16(rows[0] + i)));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(v, load16(rows[1] + i)));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(v, load16(rows[2] + i)));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(v, load16(rows[3] + i)));
    a4 = _mm256_add_epi32(a4, _mm256_madd_epi16(v, load16(rows[4] + i)));
    a5 = _mm256_add_epi32(a5, _mm256_madd_epi16(v, load16(rows[5] + i)));
    a6 = _mm256_add_epi32(a6, _mm256_madd_epi16(v, load16(rows[6] + i)));
    a7 = _mm256_add_epi32(a7, _mm256_madd_epi16(v, load16(rows[7] + i)));
  }
  // Each accumulator's lanes widened to 64 bits and summed, the eight
  // totals gathered into two registers: integer sums, in any order exact.
  const __m256i first = four_sums(paired_sums(a0, a1), paired_sums(a2, a3));
  const __m256i second = four_sums(paired_sums(a4, a5), paired_sums(a6, a7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), first);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 4), second);
  for (; i < n; ++i)
    for (size_t k = 0; k < 2 * kBoundBins; ++k) sums[k] += int32_t{x[i]} * rows[k][i];
}

__attribute__((target("avx2"))) float windowed_energy_avx2(const int16_t* x, const float* w, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), _mm256_loadu_ps(w + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(y, y));
  }
  float lanes[8];
  std::memcpy(lanes, &acc, sizeof lanes);
  float energy = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) energy += (float(x[i]) * w[i]) * (float(x[i]) * w[i]);
  return energy;
}
#endif

// The energy of n samples under a window, in single precision.
float windowed_energy(const int16_t* x, const float* w, size_t n) {
#if defined(TOVREK_BOUNDS_AVX2)
  if (have_avx2()) return windowed_energy_avx2(x, w, n);
#endif
  Lanes4 acc = {};
  size_t i = 0;
#if defined(__SSE2__)
  Lanes4 more = {};
  for (; i + 8 <= n; i += 8) {
    const __m128i v = load8(x + i);
    const Lanes4 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)) * load4(w + i);
    const Lanes4 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)) * load4(w + i + 4);
    acc += lo * lo;
    more += hi * hi;
  }
  acc += more;
#endif
  for (; i + 4 <= n; i += 4) {
    const Lanes4 v = load4(x + i) * load4(w + i);
    acc += v * v;
  }
  float energy = lane_sum(acc);
  for (; i < n; ++i) energy += (float(x[i]) * w[i]) * (float(x[i]) * w[i]);
  return energy;
}

// The sums of x[i]·row[i] over n samples for eight rows, exact in integers
// while no 32-bit lane, which takes one multiply-add of a pair per eight
// samples, overflows.
void row_sums(const int16_t* x, const int16_t* const* rows, size_t n, int64_t* sums) {
#if defined(TOVREK_BOUNDS_AVX2)
  if (have_avx2()) return row_sums_avx2(x, rows, n, sums);
#endif
#if defined(__SSE2__)
  __m128i acc[2 * kBoundBins];
  for (__m128i& a : acc) a = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = load8(x + i);
#pragma GCC unroll 8
    for (size_t k = 0; k < 2 * kBoundBins; ++k) acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(v, load8(rows[k] + i)));
  }
  finish_row_sums(acc, x, rows, i, n, sums);
#else
  const int32_t none[2 * kBoundBins] = {};
  finish_row_sums(none, x, rows, 0, n, sums);
#endif
}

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

struct GoertzelBank::Tables {
  bool wideband;
  uint32_t block_ms, hop_ms;
  std::vector<double> frequencies;
  double rate_hz;
  size_t n, h;
  std::vector<double> window;
  double window_sum = 0, window_energy = 0;
  std::vector<Bin> bins;
  // The bounds' inputs: the window in single precision, and per bin its
  // windowed cosine and sine rows scaled by 2^row_shift and rounded, the
  // shift as large as keeps the sums' 32-bit lanes from overflowing.
  std::vector<float> window_f;
  std::vector<int16_t> rows;
  // For each bin with three more after it, its four bins' eight rows.
  std::vector<std::array<const int16_t*, 2 * kBoundBins>> group_rows;
  int row_shift = 0;
  double row_unit = 1, row_error = 0;  // 2^-shift; the error per unit of sqrt(n · energy)

  Tables(bool wide, uint32_t block, uint32_t hop, std::span<const double> freqs);
  bool made_for(bool wide, uint32_t block, uint32_t hop, std::span<const double> freqs) const {
    return wide == wideband && block == block_ms && hop == hop_ms &&
           std::equal(freqs.begin(), freqs.end(), frequencies.begin(), frequencies.end());
  }
};

GoertzelBank::Tables::Tables(bool wide, uint32_t block, uint32_t hop, std::span<const double> freqs)
    : wideband(wide),
      block_ms(block),
      hop_ms(hop),
      frequencies(freqs.begin(), freqs.end()),
      rate_hz(wide ? 16000.0 : 8000.0),
      n(size_t{block} * (wide ? 16 : 8)),
      h(size_t{hop} * (wide ? 16 : 8)) {
  window.resize(n);
  for (size_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
    window_sum += window[i];
    window_energy += window[i] * window[i];
  }
  for (double f : freqs) {
    double w = 2.0 * M_PI * f / rate_hz;
    bins.push_back(Bin{f, 2.0 * std::cos(w), std::cos(w), std::sin(w), std::cos(w * double(h)), std::sin(w * double(h)),
                       std::cos(w * double(n - 1)), std::sin(w * double(n - 1))});
  }
  window_f.resize(n);
  for (size_t i = 0; i < n; ++i) window_f[i] = static_cast<float>(window[i]);
  // A row value is at most 2^shift and a sample at most 2^15 in size, so one
  // multiply-add of a pair is at most 2^(16+shift), and a 32-bit lane of the
  // bounds' sums adds one per eight samples.
  row_shift = kLargestRowShift;
  while (row_shift > 0 && int64_t((n + 7) / 8) << (16 + row_shift) > INT32_MAX) --row_shift;
  row_unit = std::ldexp(1.0, -row_shift);
  row_error = std::sqrt(2.0) * row_unit / 2 * (1 + 1e-6) + 1e-4;
  rows.resize(bins.size() * 2 * n);
  for (size_t b = 0; b < bins.size(); ++b) {
    const double w = 2.0 * M_PI * bins[b].f / rate_hz;
    auto scaled = [&](double v) { return static_cast<int16_t>(std::lround(std::ldexp(v, row_shift))); };
    for (size_t i = 0; i < n; ++i) {
      rows[(2 * b) * n + i] = scaled(window[i] * std::cos(w * double(i)));
      rows[(2 * b + 1) * n + i] = scaled(window[i] * std::sin(w * double(i)));
    }
  }
  for (size_t b = 0; b + kBoundBins <= bins.size(); ++b) {
    auto& group = group_rows.emplace_back();
    for (size_t k = 0; k < 2 * kBoundBins; ++k) group[k] = rows.data() + (2 * b + k) * n;
  }
}

std::shared_ptr<const GoertzelBank::Tables> GoertzelBank::shared_tables(bool wideband, uint32_t block_ms,
                                                                        uint32_t hop_ms,
                                                                        std::span<const double> freqs) {
  // Held while some bank uses them: a call's detectors come and go with the
  // call, and the few geometries in use are looked up when a detector starts.
  static std::mutex lock;
  static std::vector<std::weak_ptr<const Tables>> made;
  const std::lock_guard<std::mutex> held(lock);
  std::erase_if(made, [](const std::weak_ptr<const Tables>& t) { return t.expired(); });
  for (const auto& weak : made)
    if (auto tables = weak.lock(); tables && tables->made_for(wideband, block_ms, hop_ms, freqs)) return tables;
  auto tables = std::make_shared<const Tables>(wideband, block_ms, hop_ms, freqs);
  made.push_back(tables);
  return tables;
}

GoertzelBank::GoertzelBank(bool wideband, uint32_t block_ms, uint32_t hop_ms, std::span<const double> freqs)
    : tables_(shared_tables(wideband, block_ms, hop_ms, freqs)),
      table_(tables_->bins.data()),
      window_(tables_->window.data()),
      rate_hz_(tables_->rate_hz),
      n_(tables_->n),
      h_(tables_->h),
      bins_(tables_->bins.size()),
      window_sum_(tables_->window_sum),
      window_energy_(tables_->window_energy) {
  ring_.assign(n_ + (2 + kSpareHops) * h_, 0);
  hop_energies_.assign(h_ ? (n_ + h_ - 1) / h_ : 0, 0);
  current_.assign(bins_, Complex{});
  previous_.assign(bins_, Complex{});
}

std::pair<size_t, bool> GoertzelBank::push(std::span<const int16_t> samples) {
  const size_t take = std::min(samples.size(), h_ - hop_fill_);
  std::memcpy(ring_.data() + base_ + n_ + h_ + hop_fill_, samples.data(), take * sizeof(int16_t));
  hop_sum_ += square_sum(samples.first(take));
  hop_fill_ += take;
  if (hop_fill_ < h_) return {take, false};
  end_hop();
  return {take, true};
}

bool GoertzelBank::push_sample(int16_t sample) { return push(std::span<const int16_t>(&sample, 1)).second; }

void GoertzelBank::end_hop() {
  // The samples move on by a hop, taking the collected hop in at their end.
  base_ += h_;
  if (base_ + n_ + 2 * h_ > ring_.size()) {
    std::memmove(ring_.data(), ring_.data() + base_, (n_ + h_) * sizeof(int16_t));
    base_ = 0;
  }
  hop_power_ = double(hop_sum_) / double(h_);
  if (!hop_energies_.empty()) {
    int64_t& slot = hop_energies_[energy_slot_];
    recent_sum_ += hop_sum_ - slot;
    slot = hop_sum_;
    energy_slot_ = energy_slot_ + 1 == hop_energies_.size() ? 0 : energy_slot_ + 1;
  }
  // Integer sums far below 2^53: the same double as summing the hops' own.
  recent_energy_ = double(recent_sum_);
  hop_sum_ = 0;
  hop_fill_ = 0;
  hop_index_ = hops_;
  hops_ += 1;
}



template <class Sample>
void GoertzelBank::goertzel(Sample sample, std::vector<Complex>& out) {
  // Eight bins at a time in registers; each bin's recursion is the plain one,
  // step for step, so the values do not depend on how many run together.
  for (size_t b0 = 0; b0 < bins_; b0 += 8) {
    const size_t b1 = std::min(bins_, b0 + 8);
    Lanes2 c[4] = {}, s1[4] = {}, s2[4] = {};
    for (size_t b = b0; b < b1; ++b) c[(b - b0) / 2][(b - b0) % 2] = table_[b].two_cos;
    for (size_t n = 0; n < n_; ++n) {
      const double v = sample(n);
      for (size_t l = 0; l < 4; ++l) {
        const Lanes2 s = v + c[l] * s1[l] - s2[l];
        s2[l] = s1[l];
        s1[l] = s;
      }
    }
    for (size_t b = b0; b < b1; ++b) {
      const double last = s1[(b - b0) / 2][(b - b0) % 2], before = s2[(b - b0) / 2][(b - b0) % 2];
      out[b] = Complex(last - table_[b].cos * before, table_[b].sin * before);
    }
  }
}

// The current block's sample i under the window.
double GoertzelBank::windowed(size_t i) const { return double(block()[i]) * window_[i]; }

void GoertzelBank::bound_scan() {
  if (bounded_at_ == hops_) return;
  energy_f_ = windowed_energy(block(), tables_->window_f.data(), n_);
  bounded_at_ = hops_;
}

GoertzelBank::PowerRange GoertzelBank::block_power_range() {
  bound_scan();
  if (!(window_energy_ > 0)) return {0, 0};
  // A sum of n positive single-precision terms is within n units of its
  // last place of the true sum; 1e-3 covers that many times over.
  return {energy_f_ * (1 - 1e-3) / window_energy_, energy_f_ * (1 + 1e-3) / window_energy_};
}

double GoertzelBank::magnitude_bound(size_t first, size_t count) const {
  const int16_t* x = block();
  const size_t last = std::min(bins_, first + count);
  double largest = 0;
  for (size_t b = first; b < last;) {
    // Fewer than four bins left: the last row stands in for the missing ones.
    const size_t take = std::min(kBoundBins, last - b);
    int64_t sums[2 * kBoundBins];
    if (take == kBoundBins) {
      row_sums(x, tables_->group_rows[b].data(), n_, sums);
    } else {
      const int16_t* group = tables_->rows.data() + 2 * b * n_;
      const int16_t* rows[2 * kBoundBins];
      for (size_t k = 0; k < 2 * kBoundBins; ++k) rows[k] = group + std::min(k, 2 * take - 1) * n_;
      row_sums(x, rows, n_, sums);
    }
    for (size_t k = 0; k < take; ++k) {
      const double re = double(sums[2 * k]), im = double(sums[2 * k + 1]);
      largest = std::max(largest, re * re + im * im);
    }
    b += take;
  }
  // Each row value is within half a unit of the scaled windowed sine, so
  // either sum is within 2^-(shift+1) of sum |x| of the exact one, and sum |x|
  // is at most sqrt(n · energy) by Cauchy-Schwarz; the energy of the last
  // hops holds the block. The exact recursion's own error lies far below the
  // 1e-4 of that bound added for it.
  return std::sqrt(largest) * tables_->row_unit + tables_->row_error * std::sqrt(double(n_) * recent_energy_);
}

void GoertzelBank::analyse() {
  if (analysed_at_ == hops_) return;
  if (analysed_at_ != 0 && analysed_at_ + 1 == hops_) {
    std::swap(current_, previous_);
    previous_at_ = analysed_at_;
    previous_valid_ = true;
  } else if (hops_ >= 2 && !(previous_valid_ && previous_at_ == hops_ - 1)) {
    goertzel([this](size_t i) { return double(ring_[base_ + i]) * window_[i]; }, previous_);
    previous_at_ = hops_ - 1;
    previous_valid_ = true;
  }
  double energy = 0;
  for (size_t i = 0; i < n_; ++i) {
    const double y = windowed(i);
    energy += y * y;
  }
  goertzel([this](size_t i) { return windowed(i); }, current_);
  block_power_ = window_energy_ > 0 ? energy / window_energy_ : 0.0;
  analysed_at_ = hops_;
}

BinMeasurement GoertzelBank::measure_bin(size_t k) const {
  BinMeasurement m;
  if (k >= bins_ || k >= current_.size()) return m;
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
    double s = windowed(n) + b.two_cos * s1 - s2;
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
    if (t.bin >= bins_) continue;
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
  if (g + 4 > bins_) return std::nullopt;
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
