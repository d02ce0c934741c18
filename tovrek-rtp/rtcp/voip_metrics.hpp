#pragma once
// The RFC 3611 VoIP Metrics report block (section 4.7): its fields, the XR
// packet that carries it, its reading from a received XR block, and the
// simplified ITU-T G.107 E-model that fills its R factor and MOS fields.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/rtcp/error.hpp"

namespace tovrek::rtp {

inline constexpr uint8_t kXrVoipMetricsBlockType = 7;
inline constexpr size_t kXrVoipMetricsPacketLength = 44;
inline constexpr size_t kXrVoipMetricsBlockLength = 36;  // block header and its 8 words
inline constexpr uint8_t kVoipMetricsUnavailable = 127;

enum class PlcKind : uint8_t { Unspecified = 0, Disabled = 1, Enhanced = 2, Standard = 3 };
enum class JitterBufferKind : uint8_t { Unknown = 0, Reserved = 1, NonAdaptive = 2, Adaptive = 3 };

struct RxConfig {
  PlcKind plc = PlcKind::Unspecified;
  JitterBufferKind jba = JitterBufferKind::Unknown;
  uint8_t jb_rate = 0;  // 0..15
  bool operator==(const RxConfig&) const = default;
};

// Durations in milliseconds; fractions in 1/256; MOS in tenths; 127 = unavailable.
struct VoipMetricsBlock {
  uint32_t ssrc = 0;
  uint8_t loss_rate = 0;
  uint8_t discard_rate = 0;
  uint8_t burst_density = 0;
  uint8_t gap_density = 0;
  uint16_t burst_duration_ms = 0;
  uint16_t gap_duration_ms = 0;
  uint16_t round_trip_delay_ms = 0;
  uint16_t end_system_delay_ms = 0;
  int8_t signal_level_dbm0 = 127;
  int8_t noise_level_dbm0 = 127;
  uint8_t rerl_db = 127;
  uint8_t gmin = 16;
  uint8_t r_factor = 127;
  uint8_t ext_r_factor = 127;
  uint8_t mos_lq = 127;
  uint8_t mos_cq = 127;
  RxConfig rx_config;
  uint16_t jb_nominal_ms = 0;
  uint16_t jb_maximum_ms = 0;
  uint16_t jb_abs_max_ms = 0;
  bool operator==(const VoipMetricsBlock&) const = default;
};

// The ITU-T G.113 equipment impairment and packet-loss robustness of a codec.
struct CodecImpairment {
  double ie = 0;
  double bpl = 0;
};

struct CallQuality {
  uint8_t r_factor = 127;
  uint8_t ext_r_factor = 127;
  uint8_t mos_lq = 127;
  uint8_t mos_cq = 127;
  bool operator==(const CallQuality&) const = default;
};

// R and MOS from a loss percentage, BurstR and a one-way delay; all 127
// without an impairment pair.
CallQuality estimate_call_quality(std::optional<CodecImpairment> impairment, double loss_percent, double burst_r,
                                  uint32_t one_way_delay_ms);

// The 44-byte XR packet with the one block: BufferTooSmall when out is shorter.
Result<size_t, RtcpWriteError> write_xr_voip_metrics(uint32_t reporter_ssrc, const VoipMetricsBlock& block,
                                                     std::span<uint8_t> out);

// Reads a type 7 block whose bytes (header included) are at least 36 long.
std::optional<VoipMetricsBlock> read_voip_metrics_block(ByteSpan block);

// The first VoIP Metrics block among an XR packet's report blocks (the bytes
// after its reporter SSRC): the walk stops at the first type 7 block, or early
// at a block whose declared length does not fit. None when that block is
// shorter than 8 words or there is none.
std::optional<VoipMetricsBlock> first_voip_metrics(ByteSpan xr_blocks);

// The playout buffer's RFC 3611 bookkeeping (Appendix A.2) and the stream
// timing a VoIP Metrics block is computed from.
struct VoipMetricsInputs {
  uint32_t ssrc = 0;  // the far end's locked SSRC
  uint64_t lost_run = 0;
  uint64_t c11 = 0, c13 = 0, c14 = 0, c22 = 0, c23 = 0, c33 = 0;
  uint64_t xr_lost = 0, xr_discarded = 0, xr_expected = 0;
  uint8_t gmin = 16;
  uint32_t frame_duration = 0;  // timestamp units per frame
  uint32_t clock_rate = 0;
  uint16_t max_depth = 0;  // frames
  std::optional<Duration> round_trip;
  Duration target_delay;  // the playout target
  Duration delay;         // the playout buffer's current delay
  std::optional<uint16_t> remote_end_system_delay_ms;
};

VoipMetricsBlock compute_voip_metrics(const VoipMetricsInputs& in, std::optional<CodecImpairment> impairment);

}  // namespace tovrek::rtp
