#pragma once
// The analysis engine of the in-band tone detectors: a sliding, Hann-windowed
// Goertzel analysis of a fixed list of frequencies, evaluated once per hop over
// the last block, which measures a tone's exact frequency from the phase
// advance between two blocks one hop apart and corrects its amplitude for the
// window.
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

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

// A block of samples as a ring holds it: up to the ring's end, then on from
// its front. Starts and the ring's length are whole hops of a multiple of
// eight samples, so the first part is a multiple of eight long.
struct SampleParts {
  const int16_t* head;
  size_t head_len;
  const int16_t* tail;
  int16_t operator[](size_t i) const { return i < head_len ? head[i] : tail[i - head_len]; }
};

class GoertzelBank {
 public:
  GoertzelBank(bool wideband, uint32_t block_ms, uint32_t hop_ms, std::span<const double> frequencies_hz);

  // Consumes samples up to the end of the current hop: (consumed, hop completed).
  std::pair<size_t, bool> push(std::span<const int16_t> samples);
  bool push_sample(int16_t sample);
  // Asks for the lines of the samples and hop energies ahead of a frame
  // that will write and read them all.
  void prefetch() const;
  // Brings the current (and previous) block's values up to date for the newest hop.
  void analyse();
  BinMeasurement measure_bin(size_t bin) const;
  // The windowed current block's Fourier value at any frequency.
  Complex dft_at(double frequency_hz) const;
  std::pair<Complex, double> predict_leakage(std::span<const ToneEstimate> tones, double target_hz, Complex sum,
                                             double weight) const;
  // The strongest of bins g..g+3 (a later bin on ties) with its measurement.
  std::optional<std::pair<size_t, BinMeasurement>> pick_peak(size_t first_bin) const;

  double rate_hz() const;
  size_t block_len() const;
  size_t hop_len() const;
  size_t bins() const;
  double bin_frequency(size_t bin) const;
  double window_sum() const;
  double window_energy() const;
  double block_power() const { return analysis().block_power; }
  double hop_power() const { return hop_power_; }
  // Energy of the last block's worth of hops.
  double recent_energy() const { return double(recent_sum_); }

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
  uint64_t hop_index() const { return hops_ == 0 ? 0 : hops_ - 1; }
  uint64_t hops() const { return hops_; }

 private:
  struct Bin {
    double f, two_cos, cos, sin, cos_hop, sin_hop, cos_last, sin_last;
  };
  // What every bank of one rate, block, hop and frequency list reads and
  // none writes: the geometry, the window, the bins' constants and the
  // bounds' rows. Built once for all the calls that use them.
  struct Tables;
  static std::shared_ptr<const Tables> shared_tables(bool wideband, uint32_t block_ms, uint32_t hop_ms,
                                                     std::span<const double> frequencies_hz);
  SampleParts block_from(size_t start) const;
  SampleParts block() const;  // the current block
  void end_hop();
  void goertzel(const SampleParts& x, Complex* out) const;
  void bound_scan();
  Complex goertzel_at(const Bin& b) const;

  struct alignas(64) Line {
    unsigned char bytes[64];
  };
  // What only a block worth the exact analysis reads and writes, kept off
  // the lines every hop touches.
  struct Analysis {
    double block_power = 0;
    uint64_t analysed_at = 0, previous_at = 0;
    bool previous_valid = false;
    bool swapped = false;  // the previous block's values come first
  };
  std::shared_ptr<const Tables> tables_;
  // One allocation of whole lines: the ring of samples, the hop energies,
  // then the analysis and the current and previous blocks' values. The ring
  // holds N+2H samples as received (the analysis takes them as doubles,
  // exactly): from `start_` on, the block one hop earlier, the current block
  // from a hop later, then the hop being collected, wrapping at the ring's
  // end, so no sample ever moves.
  std::unique_ptr<Line[]> storage_;
  int16_t* ring() const;
  // The last hops' energies (exact integers), right after the ring.
  int64_t* hop_energies() const;
  Analysis& analysis() const;
  Complex* current() const;
  Complex* previous() const;
  uint32_t start_ = 0;
  uint32_t hop_fill_ = 0;
  uint32_t energy_slot_ = 0;
  int64_t hop_sum_ = 0;
  int64_t recent_sum_ = 0;  // of the hop energies, kept as they move
  float energy_f_ = 0;
  double hop_power_ = 0;
  uint64_t hops_ = 0;
  uint64_t bounded_at_ = UINT64_MAX;
};

}  // namespace tovrek::media
