#include "tovrek/engine/quality_report.hpp"

#include <algorithm>
#include <cstdint>

#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/statistics.hpp"
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::engine {
namespace {

// From the full Unix seconds, not the NTP timestamp, whose seconds wrap in
// 2036. The nanoseconds pass through the timestamp's 32-bit fraction.
ua::WallTime wall_time(const session::MediaSession& s, Instant at) {
  ua::WallTime t;
  if (!s.wall_clock) return t;
  const uint64_t secs = std::min<uint64_t>(s.wall_clock->unix_at(at), INT64_MAX);
  t.secs = static_cast<int64_t>(secs);
  const uint64_t fraction = session::ntp_elapsed(s.wall_clock->at, at) & 0xFFFFFFFFULL;
  t.nanos = t.secs == 0 ? 0 : static_cast<uint32_t>((fraction * 1'000'000'000ULL) >> 32);
  return t;
}

// RFC 3611 writes 127 for a value it does not have.
template <class T>
std::optional<T> metric_available(T value) {
  return value == 127 ? std::nullopt : std::optional<T>(value);
}

ua::VqMetrics metrics_of(const rtp::VoipMetricsBlock& b) {
  ua::VqMetrics m;
  m.signal_level = metric_available(b.signal_level_dbm0);
  m.noise_level = metric_available(b.noise_level_dbm0);
  m.rerl = metric_available(b.rerl_db);
  m.r_factor = metric_available(b.r_factor);
  m.ext_r_factor = metric_available(b.ext_r_factor);
  m.mos_lq = metric_available(b.mos_lq);
  m.mos_cq = metric_available(b.mos_cq);
  m.jb_adaptive = static_cast<uint16_t>(b.rx_config.jba);
  m.jb_rate = b.rx_config.jb_rate;
  m.jb_nominal = b.jb_nominal_ms;
  m.jb_maximum = b.jb_maximum_ms;
  m.jb_abs_max = b.jb_abs_max_ms;
  m.burst_duration = b.burst_duration_ms;
  m.gap_duration = b.gap_duration_ms;
  m.round_trip = b.round_trip_delay_ms;
  m.end_system_delay = b.end_system_delay_ms;
  m.loss_rate = b.loss_rate;
  m.discard_rate = b.discard_rate;
  m.burst_density = b.burst_density;
  m.gap_density = b.gap_density;
  m.gmin = b.gmin;
  return m;
}

}  // namespace

std::optional<ua::VqReport> call_quality_report(const session::MediaSession& s, Instant now) {
  const session::Codec codec = s.codec.codec();
  auto figures = s.rtcp.quality_metrics(s.rtp, session::codec_impairment(codec));
  if (!figures) return std::nullopt;
  ua::VqReport report;
  report.start = wall_time(s, s.timers.started_at);
  report.stop = wall_time(s, now);
  report.local_addr = s.route.local_address.value_or(s.negotiated.local_address);
  report.remote_addr = s.negotiated.remote_address;
  report.local_ssrc = s.rtp.send_state().local_ssrc;
  report.remote_ssrc = figures->ssrc;
  report.payload_type = s.negotiated.codec.payload_type;
  report.payload_description = std::string(session::codec_info(codec).encoding);
  report.sample_rate = s.negotiated.codec.clock_rate;
  report.local = metrics_of(*figures);
  if (const auto& remote = s.rtcp.remote_voip_metrics()) report.remote = metrics_of(*remote);
  return report;
}

}  // namespace tovrek::engine
