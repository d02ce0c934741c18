#include "tovrek/session/rtp_digits.hpp"

#include <algorithm>

namespace tovrek::engine {
namespace {

constexpr Duration kSameDigitSlack = Duration::from_millis(60);

Duration analysis_position(const AnalysisClock& clock) {
  const uint64_t rate = clock.wideband ? 16000 : 8000;
  // samples x 10^9 / rate without overflowing: whole seconds, then the rest.
  const uint64_t secs = clock.samples / rate;
  const uint64_t nanos = (clock.samples % rate) * 1'000'000'000ULL / rate;
  return clock.base + Duration::from_secs(secs) + Duration::from_nanos(nanos);
}

}  // namespace

void RtpDigitRing::push(RtpDigit digit) {
  if (count_ == kCapacity) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  items_[(head_ + count_) % kCapacity] = digit;
  ++count_;
}

void note_rtp_digit(DigitSuppression& d, char32_t digit, Duration held, Duration playout_delay) {
  const Duration end = analysis_position(d.analysis) + playout_delay;
  const Duration start = end - held;
  std::erase_if(d.pending_inband, [&](const InbandDetection& heard) {
    return heard.digit == digit && heard.start <= end + kSameDigitSlack && heard.end + kSameDigitSlack >= start;
  });
  d.rtp_digits.push(RtpDigit{start, end, digit});
}

}  // namespace tovrek::engine
