/*
 * Flattens the engine's statistics for one media stream into the fixed C struct the host reads.
 * Durations become microseconds or milliseconds as the field's suffix says, and optional values
 * become a flag with a value that is 0 when absent. The struct starts zeroed, so a stream without
 * VoIP metrics leaves that whole block at 0 with its flags down. Nothing is kept between calls.
 */
#include "tovrek-ffi/events/stream_stats.hpp"

#include "tovrek-ffi/events/event_numbers.hpp"

namespace tovrek::ffi {
namespace {

// RFC 3611 section 4.7.5 and 4.7.6: 127 is "unavailable".
constexpr uint8_t kXrUnavailable = 127;

// The flag keeps an unavailable value apart from a true 0: 127 gives has 0 and value 0, while 93
// gives has 1 and value 93.
void set_xr_value(uint32_t& has, uint32_t& value, uint8_t carried) {
  has = carried == kXrUnavailable ? 0 : 1;
  value = carried == kXrUnavailable ? 0 : carried;
}

uint64_t xr_micros(uint16_t millis) { return uint64_t{millis} * 1000; }

}  // namespace

TovrekStreamStats fill_stream_stats(const session::StreamStatistics& stats) {
  TovrekStreamStats out{};
  out.size = sizeof(TovrekStreamStats);
  const rtp::Quality& q = stats.quality;
  out.codec = codec_number(stats.codec);
  out.has_round_trip = stats.round_trip ? 1 : 0;
  out.round_trip_us = stats.round_trip ? stats.round_trip->as_micros() : 0;
  out.packets_sent = stats.packets_sent;
  out.octets_sent = stats.octets_sent;
  out.packets_received = q.received;
  out.packets_lost = q.lost;
  out.packets_late = q.discarded_late;
  out.packets_overflowed = q.discarded_overflow;
  out.packets_duplicated = q.duplicates;
  out.packets_reordered = q.reordered;
  out.frames_shrunk = q.shrunk;
  out.frames_stretched = q.stretched;
  out.delay_us = q.delay.as_micros();
  out.target_delay_us = q.target_delay.as_micros();
  out.jitter_us = q.jitter.as_micros();
  out.loss_rate = q.loss_rate;
  out.score = stats.score();
  // The 5 percent limit is inclusive: a loss rate of exactly 0.05f sets the flag.
  out.suffering = q.loss_rate >= 0.05f ? 1 : 0;
  out.silent_for_ms = stats.silent_for.as_millis();
  if (const auto& xr = stats.voip_metrics) {
    out.has_voip_metrics = 1;
    // The four fields ending in 256 carry the report's raw fractions, so 64 means 64/256, or 25
    // percent.
    out.voip_loss_rate_256 = xr->loss_rate;
    out.voip_discard_rate_256 = xr->discard_rate;
    out.voip_burst_density_256 = xr->burst_density;
    out.voip_gap_density_256 = xr->gap_density;
    out.voip_burst_duration_us = xr_micros(xr->burst_duration_ms);
    out.voip_gap_duration_us = xr_micros(xr->gap_duration_ms);
    out.voip_gmin = xr->gmin;
    out.voip_end_system_delay_us = xr_micros(xr->end_system_delay_ms);
    out.voip_jitter_buffer_nominal_us = xr_micros(xr->jb_nominal_ms);
    out.voip_jitter_buffer_maximum_us = xr_micros(xr->jb_maximum_ms);
    out.voip_jitter_buffer_abs_max_us = xr_micros(xr->jb_abs_max_ms);
    set_xr_value(out.has_voip_r_factor, out.voip_r_factor, xr->r_factor);
    // MOS values stay in tenths: 41 stands for 4.1.
    set_xr_value(out.has_voip_mos_lq, out.voip_mos_lq_x10, xr->mos_lq);
    set_xr_value(out.has_voip_mos_cq, out.voip_mos_cq_x10, xr->mos_cq);
  }
  out.frames_underrun = q.underruns;
  out.feedback = stats.trr_interval ? 1 : 0;
  // The interval is clamped to 32 bits. A 0 beside feedback 1 is a real interval; beside feedback
  // 0 there is none.
  out.trr_interval_ms = stats.trr_interval ? saturating_u32(stats.trr_interval->as_millis()) : 0;
  out.nacks_sent = stats.feedback.nacks_sent;
  out.packets_nacked = stats.feedback.packets_nacked;
  out.nacks_received = stats.feedback.nacks_received;
  out.packets_asked_for = stats.feedback.packets_asked_for;
  out.early_packets = stats.feedback.early_packets;
  out.reduced_size_packets = stats.feedback.reduced_size_packets;
  out.feedback_suppressed = stats.feedback.suppressed;
  return out;
}

}  // namespace tovrek::ffi
