/*
 * Turns receive counters and jitter buffer delays into a VoIP Metrics block, including estimated
 * call quality, and moves such blocks to and from RTCP XR bytes. compute_voip_metrics fills the
 * loss, burst and delay fields first, because the quality estimate is worked out from those
 * already rounded values. The writer emits a whole packet, while the reading side starts from the
 * report blocks inside one. Nothing here keeps state between calls, and values too large for their
 * field saturate rather than wrap.
 */
#include "tovrek-rtp/rtcp/voip_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::rtp {
namespace {

using u128 = unsigned __int128;

uint16_t sat16(u128 v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }
uint16_t sat16_ms(Duration d) { return sat16(d.as_millis()); }

// min(n x 256 / d, 255), 0 when d is 0.
uint8_t fraction256(uint64_t n, uint64_t d) {
  // The guard covers an interval in which nothing was expected. Otherwise 5 of 100 gives 1280 /
  // 100 = 12, and a full 100 of 100 gives 256, which is held at 255 to fit the octet.
  if (d == 0) return 0;
  const u128 v = u128{n} * 256 / d;
  return v > 255 ? 255 : static_cast<uint8_t>(v);
}

// Adding in 128 bits keeps several large 64-bit counters from wrapping.
u128 sum(std::initializer_list<uint64_t> values) {
  u128 total = 0;
  for (uint64_t v : values) total += v;
  return total;
}

// A duration of n units of 1/rate seconds (0 when the rate is 0).
Duration timestamp_span(u128 units, uint32_t rate) {
  if (rate == 0) return {};
  // Multiplying before dividing keeps the precision, and 128 bits keep the product from
  // overflowing: 160 units at 8000 Hz give 20,000,000 ns, or 20 ms.
  const u128 nanos = units * 1'000'000'000u / rate;
  return nanos > UINT64_MAX ? Duration::max() : Duration::from_nanos(static_cast<uint64_t>(nanos));
}

double mos_of(double r) {
  if (r <= 0) return 1.0;
  if (r >= 100) return 4.5;
  // The cubic dips just below 1 for small r (about 0.99 at r = 5), hence the lower clamp. At r =
  // 93.2 it gives about 4.41.
  return std::clamp(1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6, 1.0, 5.0);
}

uint8_t round_u8(double v) {
  const double r = std::round(v);  // halves away from zero
  // Written as a negated comparison so that NaN also ends up as 0; converting NaN to an integer
  // would be undefined.
  if (!(r >= 0)) return 0;
  return r > 255 ? 255 : static_cast<uint8_t>(r);
}

}  // namespace

CallQuality estimate_call_quality(std::optional<CodecImpairment> impairment, double loss_percent, double burst_r,
                                  uint32_t one_way_delay_ms) {
  if (!impairment) return {};
  const double ta = one_way_delay_ms;
  double idd = 0;
  // The delay penalty starts above 100 ms and grows smoothly from 0, since x is 0 there and the
  // bracket is 1 - 3 + 2. At 200 ms x is 1 and the penalty is about 3.
  if (ta > 100) {
    const double x = std::log2(ta / 100);
    idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
  }
  const double p = std::isnan(loss_percent) ? 0 : std::clamp(loss_percent, 0.0, 100.0);
  const double ie = impairment->ie;
  // Loss moves the codec's own impairment towards 95. With ie 0, bpl 10, burst_r 1 and 5 % loss
  // this is 95 * 5 / 15 = 31.7, leaving R near 61.5 without delay. Zero loss skips the division,
  // which would be 0 / 0 if bpl were 0.
  const double ie_eff = p > 0 ? ie + (95 - ie) * p / (p / burst_r + impairment->bpl) : ie;
  const double r = std::clamp(93.2 - idd - ie_eff, 0.0, 100.0);
  // The listening score leaves out the delay penalty, so mos_lq depends on loss and codec alone
  // while mos_cq also falls with delay. Both are stored in tenths: 4.41 becomes 44.
  const double r_lq = std::clamp(93.2 - ie_eff, 0.0, 100.0);
  CallQuality q;
  q.r_factor = round_u8(r);
  q.ext_r_factor = kVoipMetricsUnavailable;
  q.mos_lq = round_u8(mos_of(r_lq) * 10);
  q.mos_cq = round_u8(mos_of(r) * 10);
  return q;
}

Result<size_t, RtcpWriteError> write_xr_voip_metrics(uint32_t reporter_ssrc, const VoipMetricsBlock& b,
                                                     std::span<uint8_t> out) {
  if (out.size() < kXrVoipMetricsPacketLength)
    return tl::unexpected(RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, kXrVoipMetricsPacketLength,
                                             out.size()));
  uint8_t* p = out.data();
  p[0] = 0x80;
  p[1] = 207;
  // RTCP lengths count 32-bit words less one: 44 octets are 11 words, so 10. The block length
  // further down follows the same rule, with 36 octets giving 8.
  store_be16(p + 2, 10);
  store_be32(p + 4, reporter_ssrc);
  p[8] = kXrVoipMetricsBlockType;
  p[9] = 0;
  store_be16(p + 10, 8);
  store_be32(p + 12, b.ssrc);
  p[16] = b.loss_rate;
  p[17] = b.discard_rate;
  p[18] = b.burst_density;
  p[19] = b.gap_density;
  store_be16(p + 20, b.burst_duration_ms);
  store_be16(p + 22, b.gap_duration_ms);
  store_be16(p + 24, b.round_trip_delay_ms);
  store_be16(p + 26, b.end_system_delay_ms);
  p[28] = static_cast<uint8_t>(b.signal_level_dbm0);
  p[29] = static_cast<uint8_t>(b.noise_level_dbm0);
  p[30] = b.rerl_db;
  p[31] = b.gmin;
  p[32] = b.r_factor;
  p[33] = b.ext_r_factor;
  p[34] = b.mos_lq;
  // The masks keep an oversized value from spilling into its neighbour's bits.
  p[35] = b.mos_cq;
  p[36] = static_cast<uint8_t>((static_cast<uint8_t>(b.rx_config.plc) & 3) << 6 |
                               (static_cast<uint8_t>(b.rx_config.jba) & 3) << 4 | (b.rx_config.jb_rate & 0x0F));
  p[37] = 0;
  store_be16(p + 38, b.jb_nominal_ms);
  store_be16(p + 40, b.jb_maximum_ms);
  store_be16(p + 42, b.jb_abs_max_ms);
  return kXrVoipMetricsPacketLength;
}

std::optional<VoipMetricsBlock> read_voip_metrics_block(ByteSpan block) {
  // Only the size and type are checked here; the block's own length field is left to the caller,
  // as first_voip_metrics does.
  if (block.size() < kXrVoipMetricsBlockLength || block[0] != kXrVoipMetricsBlockType) return std::nullopt;
  // Offsets within the block: the packet layout's less the 8 bytes before it.
  const uint8_t* p = block.data();
  VoipMetricsBlock b;
  b.ssrc = load_be32(p + 4);
  b.loss_rate = p[8];
  b.discard_rate = p[9];
  b.burst_density = p[10];
  b.gap_density = p[11];
  b.burst_duration_ms = load_be16(p + 12);
  b.gap_duration_ms = load_be16(p + 14);
  b.round_trip_delay_ms = load_be16(p + 16);
  b.end_system_delay_ms = load_be16(p + 18);
  b.signal_level_dbm0 = static_cast<int8_t>(p[20]);
  b.noise_level_dbm0 = static_cast<int8_t>(p[21]);
  b.rerl_db = p[22];
  b.gmin = p[23];
  b.r_factor = p[24];
  b.ext_r_factor = p[25];
  b.mos_lq = p[26];
  b.mos_cq = p[27];
  b.rx_config.plc = static_cast<PlcKind>(p[28] >> 6);
  b.rx_config.jba = static_cast<JitterBufferKind>((p[28] >> 4) & 3);
  b.rx_config.jb_rate = p[28] & 0x0F;
  b.jb_nominal_ms = load_be16(p + 30);
  b.jb_maximum_ms = load_be16(p + 32);
  b.jb_abs_max_ms = load_be16(p + 34);
  return b;
}

std::optional<VoipMetricsBlock> first_voip_metrics(ByteSpan blocks) {
  size_t at = 0;
  while (blocks.size() - at >= 4) {
    const uint8_t type = blocks[at];
    // A length field of 8 gives 36 octets. The result is at least 4, so the loop always advances,
    // and the check below keeps at within the span so that the unsigned subtraction cannot wrap.
    const size_t length = 4 + 4 * size_t{load_be16(blocks.data() + at + 2)};
    if (length > blocks.size() - at) return std::nullopt;
    if (type == kXrVoipMetricsBlockType) {
      // A truncated metrics block ends the search; later blocks are not tried.
      if (length < kXrVoipMetricsBlockLength) return std::nullopt;
      return read_voip_metrics_block(blocks.subspan(at, length));
    }
    at += length;
  }
  return std::nullopt;
}

VoipMetricsBlock compute_voip_metrics(const VoipMetricsInputs& in, std::optional<CodecImpairment> impairment) {
  VoipMetricsBlock b;
  b.ssrc = in.ssrc;
  const Duration frame = timestamp_span(in.frame_duration, in.clock_rate);
  const uint64_t m = std::min<uint64_t>(frame.as_millis(), UINT32_MAX);

  b.loss_rate = fraction256(in.xr_lost, in.xr_expected);
  b.discard_rate = fraction256(in.xr_discarded, in.xr_expected);
  b.gap_density = fraction256(in.c14, in.c11 + std::min(in.c14, UINT64_MAX - in.c11));
  if (in.c13 > 0) {
    // Each burst entered is taken to have been left again, so c31 equals c13. With c11 900, c14 2,
    // c13 2, c22 5, c23 5 and c33 3, p23 and p32 are both 0.5 and the density is 128. At 20 ms a
    // frame the mean gap is 904 * 20 / 2 = 9040 ms, and the total of 924 packets gives 9240 ms,
    // leaving 200 ms for the burst.
    const uint64_t c31 = in.c13, c32 = in.c23;
    const u128 ctotal = sum({in.c11, in.c14, in.c13, in.c22, in.c23, c31, c32, in.c33});
    const double s3 = static_cast<double>(sum({c31, c32, in.c33}));
    const double p32 = s3 == 0 ? 0 : static_cast<double>(c32) / s3;
    const double s2 = static_cast<double>(sum({in.c22, in.c23}));
    const double p23 = s2 == 0 ? 1 : 1 - static_cast<double>(in.c22) / s2;
    if (p23 + p32 > 0) b.burst_density = static_cast<uint8_t>(std::clamp(std::trunc(256 * p23 / (p23 + p32)), 0.0, 255.0));
    const u128 gap = sum({in.c11, in.c14, in.c13}) * m / in.c13;
    const u128 all = ctotal * m / in.c13;
    b.gap_duration_ms = sat16(gap);
    b.burst_duration_ms = sat16(all > gap ? all - gap : 0);
  } else {
    // With no burst entered there is nothing to average over, so the whole interval counts as one
    // gap, but only when lost_run is 1.
    b.gap_duration_ms = in.lost_run == 1 ? sat16(u128{in.xr_expected} * m) : 0;
  }
  b.round_trip_delay_ms = in.round_trip ? sat16_ms(*in.round_trip) : 0;
  b.end_system_delay_ms = sat16_ms(frame + in.target_delay);
  b.gmin = in.gmin;

  // Back from 256ths to percent: a loss rate of 13 becomes about 5.1. Loss and discard together
  // can exceed 100, which the estimate clamps.
  const double ppl = (static_cast<double>(b.loss_rate) + b.discard_rate) * 100 / 256;
  // Half of the round trip plus both ends' delays: 100, 60 and 40 ms give 100 ms. An unknown round
  // trip or remote delay counts as 0, which makes the estimate optimistic.
  const uint32_t one_way = static_cast<uint32_t>(
      (uint32_t{b.round_trip_delay_ms} + b.end_system_delay_ms + in.remote_end_system_delay_ms.value_or(0)) / 2);
  const CallQuality q = estimate_call_quality(impairment, ppl, 1.0, one_way);
  b.r_factor = q.r_factor;
  b.ext_r_factor = q.ext_r_factor;
  b.mos_lq = q.mos_lq;
  b.mos_cq = q.mos_cq;
  b.rx_config = RxConfig{PlcKind::Unspecified, JitterBufferKind::Adaptive, 0};
  b.jb_nominal_ms = sat16_ms(in.target_delay);
  b.jb_maximum_ms = sat16_ms(in.delay);
  b.jb_abs_max_ms = sat16_ms(timestamp_span(u128{in.max_depth} * in.frame_duration, in.clock_rate));
  return b;
}

}  // namespace tovrek::rtp
