#include "tovrek-rtp/stream/rtcp_timing.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::rtp {

inline constexpr double kInitialMinimum = 2.5;

size_t empty_report_length(std::string_view cname) {
  size_t n = std::min<size_t>(cname.size(), 255);
  // RR header with no block, SDES header, SSRC, CNAME item and at least one
  // null octet, padded to a 32-bit boundary.
  size_t item = 2 + n + 1;
  return 8 + 4 + 4 + (item + 3) / 4 * 4;
}

Duration duration_from_seconds(double seconds) {
  if (!(seconds > 0.0)) return Duration{};
  if (seconds >= 1.8e19) return Duration::max();
  double whole = std::floor(seconds);
  auto nanos = static_cast<uint64_t>((seconds - whole) * 1e9);
  return Duration::from_parts(static_cast<uint64_t>(whole), nanos);
}

RtcpTiming RtcpTiming::initial_state(double rtcp_bandwidth, double avg_rtcp_size, double random) {
  RtcpTiming timing;
  timing.rtcp_bandwidth = rtcp_bandwidth > 0.0 ? rtcp_bandwidth : 0.0;
  timing.avg_rtcp_size = avg_rtcp_size;
  timing.random = random;
  double t = kInitialMinimum;
  if (timing.rtcp_bandwidth > 0.0) t = std::max(avg_rtcp_size / (0.75 * timing.rtcp_bandwidth), kInitialMinimum);
  if (std::isfinite(random)) t *= std::clamp(random, 0.0, 1.0) + 0.5;
  t /= kRtcpCompensation;
  timing.tp = Instant{};
  timing.tn = timing.tp + duration_from_seconds(t);
  return timing;
}

}  // namespace tovrek::rtp
