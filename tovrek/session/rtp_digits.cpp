/*
 * Places each RTP digit on the analysis clock, drops the waiting in-band detections it matches and
 * records it in the ring.
 */
#include "tovrek/session/rtp_digits.hpp"

#include <algorithm>

namespace tovrek::session {
namespace {

constexpr Duration kSameDigitSlack = Duration::from_millis(60);

}  // namespace

Duration samples_duration(uint64_t samples, uint32_t rate) {
  if (rate == 0) return Duration{};
  // samples x 10^9 / rate without overflowing: whole seconds, then the rest.
  return Duration::from_secs(samples / rate) + Duration::from_nanos((samples % rate) * 1'000'000'000ULL / rate);
}

Duration AnalysisClock::at(uint64_t sample) const { return base + samples_duration(sample, rate()); }

void RtpDigitRing::push(RtpDigit digit) {
  // When full, the head steps past the oldest digit, whose slot the new one then takes.
  if (count_ == kCapacity) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  items_[(head_ + count_) % kCapacity] = digit;
  ++count_;
}

void note_rtp_digit(DigitSuppression& d, char32_t digit, Duration held, Duration playout_delay) {
  // With the clock at 5.00 s, a delay of 40 ms and a 100 ms hold, the digit spans 4.94 to 5.04 s,
  // so a detection that ended at 4.88 s still matches.
  const Duration end = d.analysis.reading() + playout_delay;
  const Duration start = end - held;
  std::erase_if(d.pending_inband, [&](const InbandDetection& heard) {
    return heard.digit == digit && heard.start <= end + kSameDigitSlack && heard.end + kSameDigitSlack >= start;
  });
  d.rtp_digits.push(RtpDigit{start, end, digit});
}

}  // namespace tovrek::session
