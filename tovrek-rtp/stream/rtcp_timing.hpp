#pragma once
// The RFC 3550 section 6.3 state of a stream's RTCP: when the last and next
// regular reports go, the bandwidth and average packet size the interval is
// computed from, and the member and sender counts.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "tovrek-base/time.hpp"

namespace tovrek::rtp {

// e - 3/2: every computed interval is divided by it, which offsets the
// shortening that timer reconsideration brings (RFC 3550 6.3.1).
inline constexpr double kRtcpCompensation = 1.218281828459045;

struct RtcpTiming {
  Instant tp;  // last regular report
  Instant tn;  // next regular report
  double rtcp_bandwidth = 0.0;  // octets per second
  double avg_rtcp_size = 0.0;   // octets
  uint32_t pmembers = 1;
  uint32_t members = 1;
  uint32_t senders = 0;
  bool we_sent = false;
  bool initial = true;
  bool bye_sent = false;
  bool avpf = false;
  // The random number the interval in force was drawn with (RFC 3550 6.3.1):
  // reconsidering that interval keeps it, so polling often does not pick the
  // shortest of many draws. Not a number leaves the interval unrandomised.
  double random = std::numeric_limits<double>::quiet_NaN();

  // The state of a new stream: the first interval is max(size / (0.75 x
  // bandwidth), 2.5 s) (2.5 s with no bandwidth), times random + 0.5, divided
  // by e - 3/2, after the base instant.
  static RtcpTiming initial_state(double rtcp_bandwidth, double avg_rtcp_size, double random);
};

// The length of a compound packet holding a receiver report with no blocks
// and one SDES chunk with this CNAME (at most 255 bytes of it).
size_t empty_report_length(std::string_view cname);

// Seconds as a duration: negative or not-a-number gives 0, too large saturates.
Duration duration_from_seconds(double seconds);

}  // namespace tovrek::rtp
