#pragma once
// A keypad digit that came both as an RFC 4733 event and as tones in the
// audio is reported once: the event removes the in-band detection of the same
// digit that overlaps it, give or take 60 ms, on the in-band analysis clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrek-base/time.hpp"

namespace tovrek::session {

// Where the in-band analysis of received audio stands.
struct AnalysisClock {
  Duration base;
  uint64_t samples = 0;  // analysed since `base`
  bool wideband = false;  // 16 000 Hz, else 8 000

  uint32_t rate() const { return wideband ? 16000 : 8000; }
  // The time of the analysed sample `sample` (counted since `base`).
  Duration at(uint64_t sample) const;
  Duration reading() const { return at(samples); }
};

// Samples at `rate` as a duration, to the nanosecond below.
Duration samples_duration(uint64_t samples, uint32_t rate);

// An in-band digit detection not yet reported; times on the analysis clock.
struct InbandDetection {
  Duration start;
  Duration end;
  char32_t digit = 0;
  Duration due;  // when it is raised
};

struct RtpDigit {
  Duration start;
  Duration end;
  char32_t digit = 0;
};

// The last 8 digits received over RTP, oldest first.
class RtpDigitRing {
 public:
  static constexpr size_t kCapacity = 8;
  void push(RtpDigit digit);
  size_t size() const { return count_; }
  const RtpDigit& operator[](size_t i) const { return items_[(head_ + i) % kCapacity]; }

 private:
  std::array<RtpDigit, kCapacity> items_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

struct DigitSuppression {
  RtpDigitRing rtp_digits;
  // Read every frame; last, so they sit beside what the analysis reads next.
  AnalysisClock analysis;
  // Oldest first; few wait at once, and an empty vector holds no memory
  // (a deque takes its first block when made).
  std::vector<InbandDetection> pending_inband;
};

// A digit received over RTP, held for `held`, heard `playout_delay` after the
// analysis position.
void note_rtp_digit(DigitSuppression& detectors, char32_t digit, Duration held, Duration playout_delay);

}  // namespace tovrek::session
