#pragma once
// The analysis engine of the in-band tone detectors: a sliding, Hann-windowed
// Goertzel analysis of a fixed list of frequencies, evaluated once per hop over
// the last block, which measures a tone's exact frequency from the phase
// advance between two blocks one hop apart and corrects its amplitude for the
// window.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovrek::media {

using Complex = std::complex<double>;

// Power of a sine at a level in dBm0 (0 dBm0 lies 3.14 dB below full scale).
double sine_power_at_dbm0(double level_dbm0);
// The power ratio of a figure in dB.
double power_ratio(double db);

// A detector time (fractional samples) as a whole sample count: rounded half
// away from zero, negative times giving 0.
uint64_t round_sample_time(double t);

// Amplitude response of the Hann window u bins away from a tone, relative to its peak.
double hann_response(double u);

struct BinMeasurement {
  enum class Kind : uint8_t { WithoutPhase = 0, WithPhase = 1, NoSuchBin = 2 };
  Kind kind = Kind::NoSuchBin;
  double offset_hz = 0;
  double magnitude = 0;
  double power = 0;
  Complex spectrum;  // referred to the block's first sample
};

struct ToneEstimate {
  size_t bin = 0;
  double frequency_hz = 0;
  double power = 0;
};

class GoertzelBank {
 public:
  GoertzelBank(bool wideband, uint32_t block_ms, uint32_t hop_ms, std::span<const double> frequencies_hz);

  // Consumes samples up to the end of the current hop: (consumed, hop completed).
  std::pair<size_t, bool> push(std::span<const int16_t> samples);
  bool push_sample(int16_t sample);
  // Brings the current (and previous) block's values up to date for the newest hop.
  void analyse();
  BinMeasurement measure_bin(size_t bin) const;
  // The windowed current block's Fourier value at any frequency.
  Complex dft_at(double frequency_hz) const;
  std::pair<Complex, double> predict_leakage(std::span<const ToneEstimate> tones, double target_hz, Complex sum,
                                             double weight) const;
  // The strongest of bins g..g+3 (a later bin on ties) with its measurement.
  std::optional<std::pair<size_t, BinMeasurement>> pick_peak(size_t first_bin) const;

  double rate_hz() const { return rate_hz_; }
  size_t block_len() const { return n_; }
  size_t hop_len() const { return h_; }
  size_t bins() const { return table_.size(); }
  double bin_frequency(size_t bin) const { return table_[bin].f; }
  double window_sum() const { return window_sum_; }
  double window_energy() const { return window_energy_; }
  double block_power() const { return block_power_; }
  double hop_power() const { return hop_power_; }
  // Energy of the last block's worth of hops.
  double recent_energy() const;

  // Cheap bounds on the newest block, without analysing it: the range its
  // `block_power` lies in, and the largest magnitude any of `count` bins from
  // `first_bin` can have. A single-precision energy and integer sums against
  // rounded rows, each with its error added, so a detector can rule a tone
  // out before the exact analysis.
  struct PowerRange {
    double low, high;
  };
  PowerRange block_power_range();
  double magnitude_bound(size_t first_bin, size_t count) const;
  uint64_t hop_index() const { return hop_index_; }
  uint64_t hops() const { return hops_; }

 private:
  struct Bin {
    double f, two_cos, cos, sin, cos_hop, sin_hop, cos_last, sin_last;
  };
  void end_hop();
  template <class Sample>
  void goertzel(Sample sample, std::vector<Complex>& out);
  void bound_scan();
  Complex goertzel_at(const Bin& b) const;

  double rate_hz_;
  size_t n_, h_;
  std::vector<double> window_;
  double window_sum_ = 0, window_energy_ = 0;
  // The ring, oldest first: positions 0 … N-1 the block one hop earlier,
  // H … H+N-1 the current block, then the H samples of the hop being
  // collected. Kept as received: the analysis takes them as doubles, exactly.
  std::vector<int16_t> ring_;
  size_t hop_fill_ = 0;
  int64_t hop_sum_ = 0;
  std::vector<double> hop_energies_;
  double hop_power_ = 0;
  uint64_t hop_index_ = 0, hops_ = 0;
  std::vector<Bin> table_;
  std::vector<double> windowed_;
  double block_power_ = 0;
  std::vector<Complex> current_, previous_;
  std::vector<double> s1_, s2_;
  uint64_t analysed_at_ = 0, previous_at_ = 0;
  bool previous_valid_ = false;
  // The bounds' inputs: the window in single precision, and per bin its
  // windowed cosine and sine rows scaled by 2^row_shift_ and rounded, the
  // shift as large as keeps the sums' 32-bit lanes from overflowing.
  std::vector<float> window_f_;
  std::vector<int16_t> rows_;
  int row_shift_ = 0;
  double row_unit_ = 1, row_error_ = 0;  // 2^-shift; the error per unit of sqrt(n · energy)
  uint64_t bounded_at_ = UINT64_MAX;
  double energy_f_ = 0;
};

}  // namespace tovrek::media
