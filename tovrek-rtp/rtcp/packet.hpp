#pragma once
// RTCP packets as this end writes them: a compound report (SR or RR, SDES,
// optionally XR and BYE) and the RTP/AVPF Generic NACK (RFC 4585 6.2.1), each
// sized first and then written straight into the caller's buffer. Everything
// here is stateless; the report borrows every range it names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "tovrek-base/result.hpp"
#include "tovrek-rtp/rtcp/error.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"

namespace tovrek::rtp {

inline constexpr uint8_t kRtcpSr = 200;
inline constexpr uint8_t kRtcpRr = 201;
inline constexpr uint8_t kRtcpSdes = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpApp = 204;
inline constexpr uint8_t kRtcpRtpfb = 205;
inline constexpr uint8_t kRtcpPsfb = 206;
inline constexpr uint8_t kRtcpXr = 207;
inline constexpr uint8_t kSdesCname = 1;
inline constexpr size_t kMaxRtcpCount = 31;
inline constexpr size_t kMaxSdesText = 255;
inline constexpr size_t kReportBlockLength = 24;
inline constexpr size_t kMaxGenericNackLength = 262147;

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // sent as 24 bits, clamped
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
  bool operator==(const ReportBlock&) const = default;
};

// Generic NACK FCI: pid is lost, and bit i of blp says pid + i + 1 is lost too.
struct NackItem {
  uint16_t pid = 0;
  uint16_t blp = 0;
  bool operator==(const NackItem&) const = default;
};

struct SdesItem {
  uint8_t type = kSdesCname;
  std::string_view text;  // at most 255 bytes
};

struct SdesChunk {
  uint32_t ssrc = 0;
  std::span<const SdesItem> items;
};

struct RrReport {
  uint32_t ssrc = 0;
  std::span<const ReportBlock> blocks;  // at most 31
};

struct SrReport {
  uint32_t ssrc = 0;
  uint64_t ntp_timestamp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::span<const ReportBlock> blocks;  // at most 31
};

struct XrPart {
  uint32_t reporter_ssrc = 0;
  VoipMetricsBlock block;
};

struct ByePart {
  std::span<const uint32_t> ssrcs;  // at most 31
  std::string_view reason;          // at most 255 bytes; empty: no reason
};

// The parts of a compound packet, in wire order.
struct RtcpReport {
  std::variant<RrReport, SrReport> report;
  std::span<const SdesChunk> sdes;  // at most 31; some item must be a CNAME
  std::optional<XrPart> xr;
  std::optional<ByePart> bye;
};

// SR or RR, SDES, XR when present, BYE when present.
size_t rtcp_compound_length(const RtcpReport& report);
size_t rtcp_bye_length(size_t sources, std::string_view reason);
inline size_t generic_nack_length(size_t items) { return 12 + 4 * items; }

// Checks the CNAME, the room and the block count before writing anything; a
// later failure leaves the packets before it in the buffer, not to be sent.
Result<size_t, RtcpWriteError> write_rtcp_compound(const RtcpReport& report, std::span<uint8_t> out);

// The 24 bytes at offset; only the fields that fit the buffer are written.
size_t write_report_block(std::span<uint8_t> out, size_t offset, const ReportBlock& block);

Result<size_t, RtcpWriteError> write_rtcp_bye(std::span<const uint32_t> ssrcs, std::string_view reason,
                                              std::span<uint8_t> out);

Result<size_t, RtcpWriteError> write_generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc,
                                                  std::span<const NackItem> items, std::span<uint8_t> out);

// 1 + the number of bits set in blp: the sequence numbers one item asks for.
inline uint64_t nack_item_packets(const NackItem& item) {
  return 1 + static_cast<uint64_t>(__builtin_popcount(item.blp));
}

}  // namespace tovrek::rtp
