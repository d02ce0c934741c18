/*
 * Writes a call's quality report as the text body of a vq-rtcpxr PUBLISH. VqReport::body lays out
 * the parties and addresses, then calls metrics for the local side and, when present, the remote
 * side; small helpers turn raw values into the notation of the lines. Everything is appended to
 * one string in order, each line ended by CRLF, so the order of the calls is the order in the
 * message. Optional values that are absent are left out instead of being written as zero.
 */
#include "tovrek-ua/publish/quality_report.hpp"

#include <fmt/format.h>

#include "tovrek-base/bytes.hpp"
#include "tovrek-core/diag/record_utf8.hpp"
#include "tovrek-core/endpoint/pins.hpp"

namespace tovrek::ua {
namespace {

// Tenths of a percent of an RFC 3611 fraction, rounded down: 13 gives 5.0.
std::string vq_percentage(uint8_t fraction) {
  // Multiplied before dividing, so that the fraction is not lost: 128 gives 500 tenths, written
  // 50.0. The largest input, 255, gives 996 and so 99.6; 100.0 is never reached.
  const uint32_t tenths = uint32_t{fraction} * 1000 / 256;
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// The score arrives as ten times its value, so 41 is written 4.1 and no floating point is
// involved.
std::string vq_mos(uint8_t tenfold) { return fmt::format("{}.{}", tenfold / 10, tenfold % 10); }

// Identity fields are raw bytes from the signalling, so they are passed through the UTF-8 splitter
// before they enter the text body.
std::string vq_party(const Bytes& uri) {
  std::string out;
  core::for_each_utf8_piece(as_text(ByteSpan(uri)), [&](std::string_view piece) { out.append(piece); });
  return out;
}

// The SSRC is written in lower-case hex without padding, so 6699 becomes 0x1a2b.
std::string vq_address(const SocketAddress& address, uint32_t ssrc) {
  return fmt::format("IP={} PORT={} SSRC=0x{:x}", to_string(address.ip()), address.port(), ssrc);
}

// "Name:" and those of the pieces that are present, space-separated; none
// at all leaves the line out.
void vq_optional_line(std::string& out, std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> pieces) {
  std::string line;
  for (const auto& [key, value] : pieces) {
    if (!value) continue;
    // The space goes before each piece but the first, so skipped pieces leave no double or
    // trailing spaces.
    if (!line.empty()) line += ' ';
    line += fmt::format("{}={}", key, *value);
  }
  if (line.empty()) return;
  out += fmt::format("{}:{}\r\n", name, line);
}

// The cast to int lets one to_string overload serve every T, so a byte-sized value is printed as a
// number and a negative one keeps its sign.
template <class T>
std::optional<std::string> vq_number(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return std::to_string(static_cast<int>(*v));
}

std::optional<std::string> vq_optional_mos(const std::optional<uint8_t>& v) {
  if (!v) return std::nullopt;
  return vq_mos(*v);
}

}  // namespace

// Puts a space after the colon, unlike the metrics lines, which have none.
void VqReport::field_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

// Times and codec come from r and are the same in both sections; loss, delay and quality come from
// m, the side being described. Signal and QualityEst disappear when all their values are absent,
// while the other lines are written in any case.
void VqReport::metrics(const VqReport& r, const VqMetrics& m, std::string& out) {
  out += fmt::format("Timestamps:START={} STOP={}\r\n", format_timestamp(r.start), format_timestamp(r.stop));
  out += fmt::format("SessionDesc:PT={} PD={} SR={}\r\n", r.payload_type, r.payload_description, r.sample_rate);
  out += fmt::format("JitterBuffer:JBA={} JBR={} JBN={} JBM={} JBX={}\r\n", m.jb_adaptive, m.jb_rate, m.jb_nominal,
                     m.jb_maximum, m.jb_abs_max);
  out += fmt::format("PacketLoss:NLR={} JDR={}\r\n", vq_percentage(m.loss_rate), vq_percentage(m.discard_rate));
  out += fmt::format("BurstGapLoss:BLD={} BD={} GLD={} GD={} GMIN={}\r\n", vq_percentage(m.burst_density),
                     m.burst_duration, vq_percentage(m.gap_density), m.gap_duration, m.gmin);
  out += fmt::format("Delay:RTD={} ESD={}\r\n", m.round_trip, m.end_system_delay);
  vq_optional_line(out, "Signal",
                   {{"SL", vq_number(m.signal_level)}, {"NL", vq_number(m.noise_level)}, {"RERL", vq_number(m.rerl)}});
  vq_optional_line(out, "QualityEst",
                   {{"RCQ", vq_number(m.r_factor)},
                    {"EXTRI", vq_number(m.ext_r_factor)},
                    {"MOSLQ", vq_optional_mos(m.mos_lq)},
                    {"MOSCQ", vq_optional_mos(m.mos_cq)}});
}

std::string VqReport::body(const CallIdentity& identity, bool placed, const VqReport& r) {
  const std::string caller = vq_party(identity.from_uri);
  const std::string callee = vq_party(identity.to_uri);
  std::string out = "VQSessionReport: CallTerm\r\n";
  field_line(out, "CallID", vq_party(identity.call_id));
  // Local and remote depend on the direction, caller and callee do not: for an incoming call
  // LocalID is the To party and RemoteID the From party, yet OrigID stays the caller.
  field_line(out, "LocalID", placed ? caller : callee);
  field_line(out, "RemoteID", placed ? callee : caller);
  field_line(out, "OrigID", caller);
  field_line(out, "LocalAddr", vq_address(r.local_addr, r.local_ssrc));
  field_line(out, "RemoteAddr", vq_address(r.remote_addr, r.remote_ssrc));
  out += "LocalMetrics:\r\n";
  metrics(r, r.local, out);
  // Without metrics from the far end the section is left out, heading included.
  if (r.remote) {
    out += "RemoteMetrics:\r\n";
    metrics(r, *r.remote, out);
  }
  return out;
}

std::string format_timestamp(WallTime time) {
  // Times before the epoch are raised to zero, because a negative remainder would garble the clock
  // fields and a negative day count would turn huge in the unsigned cast below.
  const int64_t secs = time.secs < 0 ? 0 : time.secs;
  const int64_t days = secs / 86400;
  // For 90061 seconds this leaves 3661 after one whole day, written as 01:01:01.
  const int64_t in_day = secs % 86400;
  const core::CivilDate date = core::civil_from_days(static_cast<uint64_t>(days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, in_day / 3600,
                     in_day % 3600 / 60, in_day % 60);
}

}  // namespace tovrek::ua
