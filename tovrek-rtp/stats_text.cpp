#include "tovrek-rtp/stats_text.hpp"

namespace tovrek::rtp {

void write_text_form(TextForm& f, const Quality& q) {
  f.record("Quality")
      .field("received", q.received)
      .field("lost", q.lost)
      .field("discarded_late", q.discarded_late)
      .field("discarded_overflow", q.discarded_overflow)
      .field("duplicates", q.duplicates)
      .field("reordered", q.reordered)
      .field("shrunk", q.shrunk)
      .field("stretched", q.stretched)
      .field("underruns", q.underruns)
      .field("silenced", q.silenced)
      .field("delay", q.delay)
      .field("target_delay", q.target_delay)
      .field("jitter", q.jitter)
      .field("loss_rate", q.loss_rate);
}

void write_text_form(TextForm& f, PlcKind kind) {
  write_variant_name(f, kind, std::array<std::string_view, 4>{"Unspecified", "Disabled", "Enhanced", "Standard"});
}

void write_text_form(TextForm& f, JitterBufferKind kind) {
  write_variant_name(f, kind, std::array<std::string_view, 4>{"Unknown", "Reserved", "NonAdaptive", "Adaptive"});
}

void write_text_form(TextForm& f, const RxConfig& c) {
  f.record("RxConfig").field("plc", c.plc).field("jba", c.jba).field("jb_rate", c.jb_rate);
}

void write_text_form(TextForm& f, const VoipMetricsBlock& b) {
  f.record("VoipMetricsBlock")
      .field("ssrc", b.ssrc)
      .field("loss_rate", b.loss_rate)
      .field("discard_rate", b.discard_rate)
      .field("burst_density", b.burst_density)
      .field("gap_density", b.gap_density)
      .field("burst_duration_ms", b.burst_duration_ms)
      .field("gap_duration_ms", b.gap_duration_ms)
      .field("round_trip_delay_ms", b.round_trip_delay_ms)
      .field("end_system_delay_ms", b.end_system_delay_ms)
      .field("signal_level_dbm0", b.signal_level_dbm0)
      .field("noise_level_dbm0", b.noise_level_dbm0)
      .field("rerl_db", b.rerl_db)
      .field("gmin", b.gmin)
      .field("r_factor", b.r_factor)
      .field("ext_r_factor", b.ext_r_factor)
      .field("mos_lq", b.mos_lq)
      .field("mos_cq", b.mos_cq)
      .field("rx_config", b.rx_config)
      .field("jb_nominal_ms", b.jb_nominal_ms)
      .field("jb_maximum_ms", b.jb_maximum_ms)
      .field("jb_abs_max_ms", b.jb_abs_max_ms);
}

void write_text_form(TextForm& f, const Negotiated& n) {
  f.record("Negotiated")
      .field("generic_nack", n.generic_nack)
      .field("trr_interval", n.trr_interval)
      .field("reduced_size", n.reduced_size);
}

void write_text_form(TextForm& f, const FeedbackCounts& c) {
  f.record("FeedbackCounts")
      .field("nacks_sent", c.nacks_sent)
      .field("packets_nacked", c.packets_nacked)
      .field("nacks_received", c.nacks_received)
      .field("packets_asked_for", c.packets_asked_for)
      .field("early_packets", c.early_packets)
      .field("reduced_size_packets", c.reduced_size_packets)
      .field("suppressed", c.suppressed);
}

}  // namespace tovrek::rtp
