#include "tovrek-media/inband/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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
// The rows a block's sums run over: eight, each starting at the block's first sample.
using RowSet = const int16_t* const*;

// The row sums from eight accumulators of 32-bit lanes, summed in 64 bits.
template <class Lanes, size_t Rows>
void lane_totals(const Lanes (&acc)[Rows], int64_t* sums) {
  constexpr size_t per_row = sizeof(Lanes) / sizeof(int32_t);
  int32_t lanes[per_row * Rows];
  std::memcpy(lanes, acc, sizeof lanes);
  for (size_t k = 0; k < Rows; ++k) {
    sums[k] = 0;
    for (size_t l = 0; l < per_row; ++l) sums[k] += lanes[per_row * k + l];
  }
}

// A part of the block `at` samples into it: its samples from `from` on,
// which no full step took, added to the sums.
void add_rest(const int16_t* x, RowSet rows, size_t at, size_t from, size_t len, int64_t* sums) {
  for (size_t i = from; i < len; ++i)
    for (size_t k = 0; k < 2 * kBoundBins; ++k) sums[k] += int32_t{x[i]} * rows[k][at + i];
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

// Sixteen samples of the block from sample i (a multiple of sixteen): from
// one part, or the last eight of the first and the first eight of the next.
__attribute__((target("avx2"), always_inline)) inline __m256i block16(const SampleParts& x, size_t i) {
  if (i + 16 <= x.head_len) return load16(x.head + i);
  if (i >= x.head_len) return load16(x.tail + (i - x.head_len));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load8(x.head + i)), load8(x.tail), 1);
}

__attribute__((target("avx2"))) void row_sums_avx2(const SampleParts& x, RowSet rows, size_t n, int64_t* sums) {
  // Eight named accumulators: an array of them, the compiler copies each
  // one at every step.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  // Thirty-two samples a step, then sixteen: a lane takes the same number
  // of multiply-adds either way. The rows lie in one piece; where the
  // samples wrap, one step takes its sixteen from both parts.
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = block16(x, i), w = block16(x, i + 16);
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
    const __m256i v = block16(x, i);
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

// Eight samples' squares under the window, added to their lanes.
__attribute__((target("avx2"))) __m256 windowed_step(__m256 acc, const int16_t* x, const float* w) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v)), _mm256_loadu_ps(w));
  return _mm256_add_ps(acc, _mm256_mul_ps(y, y));
}

__attribute__((target("avx2"))) float windowed_energy_avx2(const SampleParts& x, const float* w, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= x.head_len; i += 8) acc = windowed_step(acc, x.head + i, w + i);
  for (; i + 8 <= n; i += 8) acc = windowed_step(acc, x.tail + (i - x.head_len), w + i);
  float lanes[8];
  std::memcpy(lanes, &acc, sizeof lanes);
  float energy = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < n; ++i) energy += (float(x[i]) * w[i]) * (float(x[i]) * w[i]);
  return energy;
}
#endif

// The energy of n samples under a window, in single precision. The parts
// meet on a multiple of eight samples, so each lane sums what it would over
// one stretch.
float windowed_energy(const SampleParts& x, const float* w, size_t n) {
#if defined(TOVREK_BOUNDS_AVX2)
  if (have_avx2()) return windowed_energy_avx2(x, w, n);
#endif
  Lanes4 acc = {};
  size_t i = 0;
#if defined(__SSE2__)
  Lanes4 more = {};
  auto step = [&](const int16_t* p, size_t i) {
    const __m128i v = load8(p);
    const Lanes4 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)) * load4(w + i);
    const Lanes4 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)) * load4(w + i + 4);
    acc += lo * lo;
    more += hi * hi;
  };
  for (; i + 8 <= x.head_len; i += 8) step(x.head + i, i);
  for (; i + 8 <= n; i += 8) step(x.tail + (i - x.head_len), i);
  acc += more;
#endif
  for (; i + 4 <= n; i += 4) {
    const Lanes4 v = load4(i < x.head_len ? x.head + i : x.tail + (i - x.head_len)) * load4(w + i);
    acc += v * v;
  }
  float energy = lane_sum(acc);
  for (; i < n; ++i) energy += (float(x[i]) * w[i]) * (float(x[i]) * w[i]);
  return energy;
}

// The sums of x[i]·row[i] over the block's n samples for eight rows, exact
// in integers while no 32-bit lane, which takes one multiply-add of a pair
// per eight samples, overflows.
void row_sums(const SampleParts& x, RowSet rows, size_t n, int64_t* sums) {
#if defined(TOVREK_BOUNDS_AVX2)
  if (have_avx2()) return row_sums_avx2(x, rows, n, sums);
#endif
  const int16_t* const parts[2] = {x.head, x.tail};
  const size_t ats[2] = {0, x.head_len}, lens[2] = {x.head_len, n - x.head_len};
  size_t rest_from[2] = {0, 0};
#if defined(__SSE2__)
  __m128i acc[2 * kBoundBins];
  for (__m128i& a : acc) a = _mm_setzero_si128();
  for (size_t p = 0; p < 2; ++p) {
    size_t i = 0;
    for (; i + 8 <= lens[p]; i += 8) {
      const __m128i v = load8(parts[p] + i);
#pragma GCC unroll 8
      for (size_t k = 0; k < 2 * kBoundBins; ++k)
        acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(v, load8(rows[k] + ats[p] + i)));
    }
    rest_from[p] = i;
  }
  lane_totals(acc, sums);
#else
  const int32_t none[2 * kBoundBins] = {};
  lane_totals(none, sums);
#endif
  for (size_t p = 0; p < 2; ++p) add_rest(parts[p], rows, ats[p], rest_from[p], lens[p], sums);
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
  // The ring of samples holds two blocks' hops and one more; the hop
  // energies kept are a block's worth. Where the analysis and the bins'
  // values lie in a bank's allocation, in bytes.
  size_t ring_len, energies;
  size_t analysis_at, values_at;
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
      h(size_t{hop} * (wide ? 16 : 8)),
      ring_len(n + 2 * h),
      energies(h ? (n + h - 1) / h : 0),
      // Whole hops of 16-bit samples, each a multiple of eight: what follows
      // them stays aligned.
      analysis_at(ring_len * sizeof(int16_t) + energies * sizeof(int64_t)),
      values_at(analysis_at + sizeof(Analysis)) {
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
    : tables_(shared_tables(wideband, block_ms, hop_ms, freqs)) {
  const size_t bins = tables_->bins.size();
  const size_t bytes = tables_->values_at + 2 * bins * sizeof(Complex);
  storage_ = std::make_unique<Line[]>((bytes + sizeof(Line) - 1) / sizeof(Line));
  std::uninitialized_fill_n(ring(), tables_->ring_len, int16_t{0});
  std::uninitialized_fill_n(hop_energies(), tables_->energies, int64_t{0});
  new (&analysis()) Analysis{};
  std::uninitialized_fill_n(current(), 2 * bins, Complex{});
}

double GoertzelBank::rate_hz() const { return tables_->rate_hz; }
size_t GoertzelBank::block_len() const { return tables_->n; }
size_t GoertzelBank::hop_len() const { return tables_->h; }
size_t GoertzelBank::bins() const { return tables_->bins.size(); }
double GoertzelBank::bin_frequency(size_t bin) const { return tables_->bins[bin].f; }
double GoertzelBank::window_sum() const { return tables_->window_sum; }
double GoertzelBank::window_energy() const { return tables_->window_energy; }

int16_t* GoertzelBank::ring() const { return reinterpret_cast<int16_t*>(storage_[0].bytes); }

int64_t* GoertzelBank::hop_energies() const { return reinterpret_cast<int64_t*>(ring() + tables_->ring_len); }

GoertzelBank::Analysis& GoertzelBank::analysis() const {
  return *reinterpret_cast<Analysis*>(storage_[0].bytes + tables_->analysis_at);
}

Complex* GoertzelBank::current() const {
  Complex* values = reinterpret_cast<Complex*>(storage_[0].bytes + tables_->values_at);
  return analysis().swapped ? values + tables_->bins.size() : values;
}

Complex* GoertzelBank::previous() const {
  Complex* values = reinterpret_cast<Complex*>(storage_[0].bytes + tables_->values_at);
  return analysis().swapped ? values : values + tables_->bins.size();
}

SampleParts GoertzelBank::block_from(size_t start) const {
  const size_t n = tables_->n;
  const size_t head_len = std::min(n, tables_->ring_len - start);
  return SampleParts{ring() + start, head_len, ring()};
}

SampleParts GoertzelBank::block() const {
  const size_t h = tables_->h, ring_len = tables_->ring_len;
  return block_from(start_ + h < ring_len ? start_ + h : start_ + h - ring_len);
}

std::pair<size_t, bool> GoertzelBank::push(std::span<const int16_t> samples) {
  const size_t n = tables_->n, h = tables_->h, ring_len = tables_->ring_len;
  const size_t take = std::min(samples.size(), h - hop_fill_);
  // The hop being collected lies N+H on from the start, wrapping at most once.
  size_t at = start_ + n + h + hop_fill_;
  if (at >= ring_len) at -= ring_len;
  const size_t first = std::min(take, ring_len - at);
  int16_t* ring = this->ring();
  std::memcpy(ring + at, samples.data(), first * sizeof(int16_t));
  if (first < take) std::memcpy(ring, samples.data() + first, (take - first) * sizeof(int16_t));
  hop_sum_ += square_sum(samples.first(take));
  hop_fill_ += take;
  if (hop_fill_ < h) return {take, false};
  end_hop();
  return {take, true};
}

void GoertzelBank::prefetch() const {
  const unsigned char* at = storage_[0].bytes;
  for (size_t line = 0; line < tables_->analysis_at; line += sizeof(Line)) __builtin_prefetch(at + line, 1);
}

bool GoertzelBank::push_sample(int16_t sample) { return push(std::span<const int16_t>(&sample, 1)).second; }

void GoertzelBank::end_hop() {
  // The blocks move on by a hop: the collected hop ends the current one.
  const size_t h = tables_->h, ring_len = tables_->ring_len, energies = tables_->energies;
  const size_t start = start_ + h;
  start_ = static_cast<uint32_t>(start >= ring_len ? start - ring_len : start);
  hop_power_ = double(hop_sum_) / double(h);
  if (energies != 0) {
    int64_t& slot = hop_energies()[energy_slot_];
    recent_sum_ += hop_sum_ - slot;
    slot = hop_sum_;
    energy_slot_ = energy_slot_ + 1 == energies ? 0 : energy_slot_ + 1;
  }
  hop_sum_ = 0;
  hop_fill_ = 0;
  hops_ += 1;
}

void GoertzelBank::goertzel(const SampleParts& x, Complex* out) const {
  const Bin* table = tables_->bins.data();
  const double* window = tables_->window.data();
  const size_t bins = tables_->bins.size(), n = tables_->n;
  // Eight bins at a time in registers; each bin's recursion is the plain one,
  // step for step, so the values do not depend on how many run together.
  for (size_t b0 = 0; b0 < bins; b0 += 8) {
    const size_t b1 = std::min(bins, b0 + 8);
    Lanes2 c[4] = {}, s1[4] = {}, s2[4] = {};
    for (size_t b = b0; b < b1; ++b) c[(b - b0) / 2][(b - b0) % 2] = table[b].two_cos;
    auto run = [&](const int16_t* p, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        const double v = double(p[i - from]) * window[i];
        for (size_t l = 0; l < 4; ++l) {
          const Lanes2 s = v + c[l] * s1[l] - s2[l];
          s2[l] = s1[l];
          s1[l] = s;
        }
      }
    };
    run(x.head, 0, x.head_len);
    run(x.tail, x.head_len, n);
    for (size_t b = b0; b < b1; ++b) {
      const double last = s1[(b - b0) / 2][(b - b0) % 2], before = s2[(b - b0) / 2][(b - b0) % 2];
      out[b] = Complex(last - table[b].cos * before, table[b].sin * before);
    }
  }
}

void GoertzelBank::bound_scan() {
  if (bounded_at_ == hops_) return;
  energy_f_ = windowed_energy(block(), tables_->window_f.data(), tables_->n);
  bounded_at_ = hops_;
}

GoertzelBank::PowerRange GoertzelBank::block_power_range() {
  bound_scan();
  const double window_energy = tables_->window_energy;
  if (!(window_energy > 0)) return {0, 0};
  // A sum of n positive single-precision terms is within n units of its
  // last place of the true sum; 1e-3 covers that many times over.
  const double energy = energy_f_;
  return {energy * (1 - 1e-3) / window_energy, energy * (1 + 1e-3) / window_energy};
}

double GoertzelBank::magnitude_bound(size_t first, size_t count) const {
  const Tables& t = *tables_;
  const SampleParts x = block();
  const size_t n = t.n, bins = t.bins.size();
  const size_t last = std::min(bins, first + count);
  double largest = 0;
  for (size_t b = first; b < last;) {
    // Fewer than four bins left: the last row stands in for the missing ones.
    const size_t take = std::min(kBoundBins, last - b);
    const int16_t* partial[2 * kBoundBins];
    RowSet rows = partial;
    if (take == kBoundBins) {
      rows = t.group_rows[b].data();
    } else {
      const int16_t* group = t.rows.data() + 2 * b * n;
      for (size_t k = 0; k < 2 * kBoundBins; ++k) partial[k] = group + std::min(k, 2 * take - 1) * n;
    }
    int64_t sums[2 * kBoundBins];
    row_sums(x, rows, n, sums);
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
  return std::sqrt(largest) * t.row_unit + t.row_error * std::sqrt(double(n) * recent_energy());
}

void GoertzelBank::analyse() {
  Analysis& a = analysis();
  if (a.analysed_at == hops_) return;
  if (a.analysed_at != 0 && a.analysed_at + 1 == hops_) {
    a.swapped = !a.swapped;
    a.previous_at = a.analysed_at;
    a.previous_valid = true;
  } else if (hops_ >= 2 && !(a.previous_valid && a.previous_at == hops_ - 1)) {
    goertzel(block_from(start_), previous());
    a.previous_at = hops_ - 1;
    a.previous_valid = true;
  }
  const SampleParts x = block();
  const double* window = tables_->window.data();
  double energy = 0;
  for (size_t i = 0; i < tables_->n; ++i) {
    const double y = double(x[i]) * window[i];
    energy += y * y;
  }
  goertzel(x, current());
  const double window_energy = tables_->window_energy;
  a.block_power = window_energy > 0 ? energy / window_energy : 0.0;
  a.analysed_at = hops_;
}

BinMeasurement GoertzelBank::measure_bin(size_t k) const {
  BinMeasurement m;
  const Tables& t = *tables_;
  if (k >= t.bins.size()) return m;
  const Bin& b = t.bins[k];
  const Analysis& a = analysis();
  const Complex x = current()[k];
  m.magnitude = std::abs(x);
  m.spectrum = x * Complex(b.cos_last, -b.sin_last);
  m.kind = BinMeasurement::Kind::WithoutPhase;
  if (hops_ > 1 && a.previous_valid && a.previous_at == hops_ - 1 && x != Complex{}) {
    const Complex p = previous()[k];
    if (p == Complex{}) return m;
    const Complex advance = x * std::conj(p) * Complex(b.cos_hop, -b.sin_hop);
    const double dphi = std::atan2(advance.imag(), advance.real());
    m.offset_hz = dphi * t.rate_hz / (2.0 * M_PI * double(t.h));
    const double u = m.offset_hz / (t.rate_hz / double(t.n));
    const double g = std::fabs(hann_response(u));
    m.kind = BinMeasurement::Kind::WithPhase;
    if (t.window_sum > 0 && g > 0.05) {
      const double a = 2.0 * m.magnitude / (t.window_sum * g);
      m.power = a * a / 2.0;
    }
  }
  return m;
}

Complex GoertzelBank::goertzel_at(const Bin& b) const {
  const SampleParts x = block();
  const double* window = tables_->window.data();
  double s1 = 0, s2 = 0;
  for (size_t n = 0; n < tables_->n; ++n) {
    double s = double(x[n]) * window[n] + b.two_cos * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return Complex(s1 - b.cos * s2, b.sin * s2);
}

Complex GoertzelBank::dft_at(double f) const {
  const double w = 2.0 * M_PI * f / tables_->rate_hz;
  const size_t n = tables_->n;
  Bin b{f, 2.0 * std::cos(w), std::cos(w), std::sin(w), 0, 0, std::cos(w * double(n - 1)), std::sin(w * double(n - 1))};
  return goertzel_at(b) * Complex(b.cos_last, -b.sin_last);
}

std::pair<Complex, double> GoertzelBank::predict_leakage(std::span<const ToneEstimate> tones, double target_hz,
                                                         Complex sum, double weight) const {
  const double delta = tables_->rate_hz / double(tables_->n);
  for (const auto& t : tones) {
    if (t.bin >= tables_->bins.size()) continue;
    BinMeasurement m = measure_bin(t.bin);
    if (m.kind == BinMeasurement::Kind::NoSuchBin) continue;
    const double fk = tables_->bins[t.bin].f;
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
  if (g + 4 > tables_->bins.size()) return std::nullopt;
  const Complex* current = this->current();
  double powers[4];
  double max_power = -1;
  for (size_t i = 0; i < 4; ++i) {
    powers[i] = std::norm(current[g + i]);
    if (!std::isnan(powers[i])) max_power = std::max(max_power, powers[i]);
  }
  const double threshold = 0.999999999 * max_power;
  std::optional<size_t> pick;
  double best_mag = -1;
  for (size_t i = 0; i < 4; ++i) {
    if (std::isnan(powers[i]) || powers[i] < threshold) continue;
    double mag = std::abs(current[g + i]);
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
