#include "tovrek-media/resample.hpp"
#include "tovrek-media/floor_div.hpp"
#include "tovrek-media/q15.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "tovrek-media/cpu_features.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(TOVREK_MEDIA_AVX2)
#include <immintrin.h>
#endif

namespace tovrek::media {
namespace {

constexpr int64_t kOne = int64_t{1} << 30;   // 1.0 in Q30
constexpr int64_t kPiQ30 = 3373259426;       // pi in Q30
constexpr int64_t kTurn = int64_t{1} << 31;  // a full turn in angle units

int64_t floor_div128(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<int64_t>(q);
}

int64_t euclid_mod(int64_t a, int64_t m) {
  int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Q30 cosine of pi * x / n.
int64_t cos_pi_ratio(int64_t x, int64_t n) {
  int64_t a = (euclid_mod(x, 2 * n) * kOne / n + (int64_t{1} << 29)) % kTurn;
  return resample_sin_q30(a);
}

int16_t round_q15_saturate(int64_t y) { return static_cast<int16_t>(std::clamp<int64_t>(round_q15(y), -32768, 32767)); }

// One run of taps of one output. Any partial sum of a run's products, in
// any order, is below 2^31 in size (see run_), so 32-bit lanes and the sum of
// the lanes hold it exactly: the vector forms give the plain loop's integers.
#if defined(__SSE2__)
__m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

int32_t lane_total(__m128i v) {
  int32_t lanes[4];
  std::memcpy(lanes, &v, sizeof lanes);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

int32_t run_sum(const int16_t* coef, const int16_t* x, size_t n) {
  size_t j = 0;
  int32_t a = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; j + 8 <= n; j += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(load8(coef + j), load8(x + j)));
  a = lane_total(acc);
#endif
  for (; j < n; ++j) a += int32_t{coef[j]} * x[j];
  return a;
}

// One output as exact 32-bit runs added in 64 bits.
int64_t dot_runs(const int16_t* coef, const int16_t* x, size_t taps, size_t run) {
  int64_t sum = 0;
  for (size_t first = 0; first < taps; first += run) sum += run_sum(coef + first, x + first, std::min(run, taps - first));
  return sum;
}

// The filter as the output loop reads it.
struct Windows {
  const int16_t* table;
  const uint32_t* next_phase;
  const uint32_t* advance;
  size_t taps, run;
};

// Every output whose window lies wholly within hist[0, end), from the window
// at `pos` on; moves pos and phase past them and gives the count written.
size_t filter_windows(const Windows& w, const int16_t* hist, size_t end, size_t& pos, uint32_t& phase,
                      int16_t* out) {
  size_t written = 0;
  while (pos + w.taps <= end) {
    out[written++] = round_q15_saturate(dot_runs(w.table + size_t{phase} * w.taps, hist + pos, w.taps, w.run));
    pos += w.advance[phase];
    phase = w.next_phase[phase];
  }
  return written;
}

#if defined(TOVREK_MEDIA_AVX2)
__attribute__((target("avx2"))) __m256i load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same outputs sixteen taps a step.
__attribute__((target("avx2"))) int32_t run_sum_avx2(const int16_t* coef, const int16_t* x, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t j = 0;
  for (; j + 16 <= n; j += 16) acc = _mm256_add_epi32(acc, _mm256_madd_epi16(load16(coef + j), load16(x + j)));
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (j + 8 <= n) {
    half = _mm_add_epi32(half, _mm_madd_epi16(load8(coef + j), load8(x + j)));
    j += 8;
  }
  int32_t a = lane_total(half);
  for (; j < n; ++j) a += int32_t{coef[j]} * x[j];
  return a;
}

__attribute__((target("avx2"))) size_t filter_windows_avx2(const Windows& w, const int16_t* hist, size_t end,
                                                           size_t& pos, uint32_t& phase, int16_t* out) {
  size_t written = 0;
  while (pos + w.taps <= end) {
    const int16_t* coef = w.table + size_t{phase} * w.taps;
    int64_t sum = 0;
    for (size_t first = 0; first < w.taps; first += w.run)
      sum += run_sum_avx2(coef + first, hist + pos + first, std::min(w.run, w.taps - first));
    out[written++] = round_q15_saturate(sum);
    pos += w.advance[phase];
    phase = w.next_phase[phase];
  }
  return written;
}

// With one phase every output takes the same coefficients: four outputs a
// pass share each load of them and one reduction of their lanes. For tables
// whose runs are whole steps of sixteen; the last few outputs go one by one.
__attribute__((target("avx2"))) size_t decimate_avx2(const Windows& w, const int16_t* hist, size_t end, size_t& pos,
                                                     int16_t* out) {
  const size_t step = w.advance[0];
  size_t written = 0;
  while (pos + 3 * step + w.taps <= end) {
    const int16_t* x = hist + pos;
    __m256i wide = _mm256_setzero_si256();
    for (size_t first = 0; first < w.taps; first += w.run) {
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t j = first; j < first + w.run; j += 16) {
        const __m256i c = load16(w.table + j);
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c, load16(x + j)));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(c, load16(x + step + j)));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(c, load16(x + 2 * step + j)));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(c, load16(x + 3 * step + j)));
      }
      // The four runs' totals in 32 bits, widened and added to the outputs' sums.
      const __m256i t = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
      const __m128i totals = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
      wide = _mm256_add_epi64(wide, _mm256_cvtepi32_epi64(totals));
    }
    int64_t sums[4];
    std::memcpy(sums, &wide, sizeof sums);
    for (int64_t sum : sums) out[written++] = round_q15_saturate(sum);
    pos += 4 * step;
  }
  uint32_t phase = 0;
  return written + filter_windows_avx2(w, hist, end, pos, phase, out + written);
}
#endif

// The same sum for any table, in 64 bits.
int64_t dot_wide(const int16_t* coef, const int16_t* x, size_t taps) {
  int64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  size_t j = 0;
  for (; j + 4 <= taps; j += 4) {
    a0 += int32_t{coef[j]} * x[j];
    a1 += int32_t{coef[j + 1]} * x[j + 1];
    a2 += int32_t{coef[j + 2]} * x[j + 2];
    a3 += int32_t{coef[j + 3]} * x[j + 3];
  }
  for (; j < taps; ++j) a0 += int32_t{coef[j]} * x[j];
  return a0 + a1 + a2 + a3;
}

}  // namespace

std::string to_string(const ResampleError& e) {
  switch (e.kind) {
    case ResampleError::Kind::ZeroRate:
      return fmt::format("a sample rate of 0 Hz cannot be converted ({} Hz to {} Hz)", e.a, e.b);
    case ResampleError::Kind::RatioTooLarge:
      return fmt::format("{} Hz to {} Hz is more than 8 to 1", e.a, e.b);
    case ResampleError::Kind::TableTooLarge:
      return fmt::format("{} phases of {} taps is more than 65536 coefficients", e.a, e.b);
    case ResampleError::Kind::OutputTooSmall:
      return fmt::format("the conversion needs room for {} samples and the output has {}", e.a, e.b);
  }
  return "resampler error";
}

int64_t resample_sin_q30(int64_t a) {
  bool negate = false;
  if (a >= kOne) {
    a -= kOne;
    negate = true;
  }
  int64_t b = a <= (int64_t{1} << 29) ? a : kOne - a;
  int64_t theta = floor_div128(static_cast<__int128>(b) * kPiQ30, kOne);
  int64_t z = floor_div128(static_cast<__int128>(theta) * theta, kOne);
  int64_t u = kOne - z / 110;
  for (int64_t d : {72, 42, 20, 6}) u = kOne - floor_div128(static_cast<__int128>(u) * z, kOne) / d;
  int64_t r = floor_div128(static_cast<__int128>(u) * theta, kOne);
  return negate ? -r : r;
}

std::vector<int16_t> resample_table(uint32_t phases, uint32_t step, uint32_t taps) {
  const int64_t L = phases, M = step, R = std::max(L, M);
  const int64_t N = 64 * R;
  std::vector<int16_t> table(static_cast<size_t>(L) * taps);
  std::vector<int64_t> raw(taps);
  for (int64_t p = 0; p < L; ++p) {
    int64_t sum = 0;
    for (int64_t k = 0; k < taps; ++k) {
      int64_t t = (k + 1 - taps / 2) * L - p;
      int64_t c = 0;
      if ((t < 0 ? -t : t) < 32 * R) {
        int64_t c1 = cos_pi_ratio(2 * t, N);
        int64_t c2 = cos_pi_ratio(4 * t, N);
        int64_t w = floor_div(c2 * 85899346, kOne) + floor_div(c1, 2) + 450971566;
        if (w != 0) {
          int64_t sinc;
          int64_t x = t == 0 ? 0 : static_cast<int64_t>(static_cast<__int128>(t) * 3083159115364 / (1000 * R));
          if (x == 0) {
            sinc = kOne;
          } else {
            int64_t angle = euclid_mod(914 * t, 2000 * R) * kOne / (1000 * R);
            int64_t s = resample_sin_q30(angle);
            sinc = static_cast<int64_t>(static_cast<__int128>(s) * kOne / x);
          }
          c = floor_div128(static_cast<__int128>(sinc) * w, kOne);
        }
      }
      raw[k] = c;
      sum += c;
    }
    int64_t d = sum < 2 ? 1 : sum;
    int64_t running = 0, prev_q = 0;
    for (int64_t k = 0; k < taps; ++k) {
      running += raw[k];
      __int128 scaled = static_cast<__int128>(running) << 15;
      __int128 half = d / 2;
      int64_t q = static_cast<int64_t>((scaled >= 0 ? scaled + half : scaled - half) / d);
      table[p * taps + k] = static_cast<int16_t>(std::clamp<int64_t>(q - prev_q, -32768, 32767));
      prev_q = q;
    }
  }
  return table;
}

Result<Resampler, ResampleError> Resampler::create(uint32_t rate_in, uint32_t rate_out) {
  if (rate_in == 0 || rate_out == 0) return make_unexpected(ResampleError::zero_rate(rate_in, rate_out));
  if (uint64_t{rate_in} > uint64_t{8} * rate_out)
    return make_unexpected(ResampleError::ratio_too_large(rate_in, rate_out));
  Resampler r;
  r.rate_in_ = rate_in;
  r.rate_out_ = rate_out;
  uint32_t g = std::gcd(rate_in, rate_out);
  r.phases_ = rate_out / g;
  r.step_ = rate_in / g;
  if (rate_in == rate_out) {
    r.taps_ = 1;
  } else if (rate_out > rate_in) {
    r.taps_ = 64;
  } else {
    uint64_t half = (uint64_t{32} * rate_in + rate_out - 1) / rate_out;
    r.taps_ = static_cast<uint32_t>(2 * half);
  }
  if (uint64_t{r.phases_} * r.taps_ > 65536) return make_unexpected(ResampleError::table_too_large(r.phases_, r.taps_));
  if (rate_in != rate_out) {
    r.table_ = resample_table(r.phases_, r.step_, r.taps_);
    r.next_phase_.resize(r.phases_);
    r.advance_.resize(r.phases_);
    const size_t taps = r.taps_;
    for (uint32_t p = 0; p < r.phases_; ++p) {
      r.next_phase_[p] = static_cast<uint32_t>((uint64_t{p} + r.step_) % r.phases_);
      r.advance_[p] = static_cast<uint32_t>((uint64_t{p} + r.step_) / r.phases_);
    }
    // The longest run, in steps of 8 taps, whose magnitudes sum below 65536
    // everywhere: |c * x| <= |c| * 32768, so such a run never reaches 2^31.
    auto fits = [&](size_t run) {
      for (size_t p = 0; p < r.phases_; ++p)
        for (size_t first = 0; first < taps; first += run) {
          int64_t l1 = 0;
          for (size_t k = first; k < std::min(taps, first + run); ++k) l1 += std::abs(int32_t{r.table_[p * taps + k]});
          if (l1 >= 65536) return false;
        }
      return true;
    };
    for (size_t run = (taps + 7) / 8 * 8; run >= 8; run = (run / 2 + 7) / 8 * 8) {
      if (fits(run)) {
        r.run_ = run;
        break;
      }
      if (run == 8) break;
    }
  }
  r.history_.assign(r.taps_ - 1 + 512, 0);
  r.fill_ = (r.taps_ - 1) / 2;
  return r;
}

Result<Resampler, ResampleError> Resampler::with_chunk(uint32_t rate_in, uint32_t rate_out, size_t chunk) {
  auto r = create(rate_in, rate_out);
  if (!r) return r;
  size_t n = rate_in == rate_out ? chunk
                                 : static_cast<size_t>(static_cast<unsigned __int128>(chunk) * r->phases_ / r->step_) + 1;
  r->exact_.assign(n, 0);
  return r;
}

void Resampler::reset() {
  std::fill(history_.begin(), history_.end(), 0);
  fill_ = (taps_ - 1) / 2;
  skip_ = 0;
  phase_ = 0;
}

Result<size_t, ResampleError> Resampler::process(std::span<const int16_t> input, std::span<int16_t> output) {
  if (rate_in_ == rate_out_) {
    if (output.size() < input.size()) return make_unexpected(ResampleError::output_too_small(input.size(), output.size()));
    std::copy(input.begin(), input.end(), output.begin());
    return input.size();
  }
  unsigned __int128 wide = static_cast<unsigned __int128>(input.size()) * phases_ / step_ + 1;
  uint64_t needed = wide > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wide);
  if (output.size() < needed) return make_unexpected(ResampleError::output_too_small(needed, output.size()));
  size_t written = 0, in = 0;
  const size_t taps = taps_;
  while (in < input.size()) {
    size_t remaining = input.size() - in;
    if (skip_ > 0) {
      size_t drop = static_cast<size_t>(std::min<uint64_t>(skip_, remaining));
      in += drop;
      skip_ -= drop;
      continue;
    }
    size_t copied = std::min(remaining, history_.size() - fill_);
    std::copy_n(input.begin() + in, copied, history_.begin() + fill_);
    in += copied;
    size_t end = fill_ + copied;
    size_t pos = 0;
    const int16_t* table = table_.data();
    const int16_t* hist = history_.data();
    if (run_ != 0) {
      const Windows w{table, next_phase_.data(), advance_.data(), taps, run_};
#if defined(TOVREK_MEDIA_AVX2)
      if (have_avx2() && phases_ == 1 && run_ % 16 == 0 && taps % run_ == 0)
        written += decimate_avx2(w, hist, end, pos, output.data() + written);
      else if (have_avx2())
        written += filter_windows_avx2(w, hist, end, pos, phase_, output.data() + written);
      else
#endif
        written += filter_windows(w, hist, end, pos, phase_, output.data() + written);
    } else {
      while (pos + taps <= end) {
        output[written++] = round_q15_saturate(dot_wide(table + size_t{phase_} * taps, hist + pos, taps));
        pos += advance_[phase_];
        phase_ = next_phase_[phase_];
      }
    }
    if (pos >= end) {
      skip_ = pos - end;
      fill_ = 0;
    } else {
      std::copy(history_.begin() + pos, history_.begin() + end, history_.begin());
      fill_ = end - pos;
    }
  }
  return written;
}

void Resampler::process_exact(std::span<const int16_t> input, std::span<int16_t> output) {
  auto produced = process(input, exact_);
  size_t k = produced ? *produced : 0;
  size_t n = output.size();
  size_t take = std::min(k, n);
  std::fill(output.begin(), output.begin() + (n - take), 0);
  std::copy_n(exact_.begin(), take, output.begin() + (n - take));
}

}  // namespace tovrek::media
