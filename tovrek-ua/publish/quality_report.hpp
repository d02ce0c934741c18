#pragma once
// The end-of-call voice-quality summary (RFC 6035 VQSessionReport) sent to
// an account's collector: the figures the media side measured, and the
// body text they make.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

// Wall-clock time: seconds since the Unix epoch and nanoseconds.
struct WallTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
};

// One direction's figures; fractions are RFC 3611's (x 256), MOS values x 10.
struct VqMetrics {
  std::optional<int8_t> signal_level;
  std::optional<int8_t> noise_level;
  std::optional<uint8_t> rerl;
  std::optional<uint8_t> r_factor;
  std::optional<uint8_t> ext_r_factor;
  std::optional<uint8_t> mos_lq;
  std::optional<uint8_t> mos_cq;
  uint16_t jb_adaptive = 0;
  uint16_t jb_rate = 0;
  uint16_t jb_nominal = 0;
  uint16_t jb_maximum = 0;
  uint16_t jb_abs_max = 0;
  uint16_t burst_duration = 0;
  uint16_t gap_duration = 0;
  uint16_t round_trip = 0;
  uint16_t end_system_delay = 0;
  uint8_t loss_rate = 0;
  uint8_t discard_rate = 0;
  uint8_t burst_density = 0;
  uint8_t gap_density = 0;
  uint8_t gmin = 0;
};

struct VqReport {
  WallTime start;
  WallTime stop;
  SocketAddress local_addr;
  SocketAddress remote_addr;
  uint32_t local_ssrc = 0;
  uint32_t remote_ssrc = 0;
  uint8_t payload_type = 0;
  std::string payload_description;
  uint32_t sample_rate = 0;
  VqMetrics local;
  std::optional<VqMetrics> remote;  // from the far end's last XR VoIP metrics block

  // The body, lines ending in CR LF; `placed` says this end made the call.
  static std::string body(const CallIdentity& identity, bool placed, const VqReport& report);
  static void metrics(const VqReport& report, const VqMetrics& metrics, std::string& out);
  static void field_line(std::string& out, std::string_view name, std::string_view value);
};

// UTC, "2024-01-01T00:00:02Z"; before the epoch counts as the epoch.
std::string format_timestamp(WallTime time);

}  // namespace tovrek::ua
