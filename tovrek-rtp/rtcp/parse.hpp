#pragma once
// Received RTCP: one packet read into a view of its parts (every range borrows
// the received bytes), a compound datagram validated as RFC 3550 appendix A.2
// does, a reduced-size datagram (RFC 5506) validated, and the Generic NACKs a
// datagram carries counted. Nothing here reads past its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-rtp/rtcp/error.hpp"
#include "tovrek-rtp/rtcp/packet.hpp"

namespace tovrek::rtp {

struct SrView {
  uint32_t ssrc = 0;
  uint64_t ntp_timestamp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  ByteSpan blocks;  // 24 bytes per report block
};

struct RrView {
  uint32_t ssrc = 0;
  ByteSpan blocks;
};

struct SdesView {
  ByteSpan chunks;
  size_t chunk_count = 0;
};

struct ByeView {
  ByteSpan ssrcs;   // 4 bytes each
  ByteSpan reason;  // empty when none
};

struct XrView {
  uint32_t ssrc = 0;
  ByteSpan blocks;
};

struct SkippedView {
  uint8_t packet_type = 0;
};

using RtcpPacketView = std::variant<SrView, RrView, SdesView, ByeView, XrView, SkippedView>;

// One packet, as its declared length delimits it.
Result<RtcpPacketView, RtcpError> parse_rtcp_packet(ByteSpan packet);

// The report block at index i of an SR's or RR's block bytes.
ReportBlock report_block_at(ByteSpan blocks, size_t i);
inline size_t report_block_count(ByteSpan blocks) { return blocks.size() / kReportBlockLength; }

// The packets of a datagram one by one, while the fixed header reads: at least
// 4 bytes left, version 2 and a declared length that fits.
class RtcpPacketWalk {
 public:
  explicit RtcpPacketWalk(ByteSpan datagram) : rest_(datagram) {}
  // The next packet's bytes, or the reason the walk cannot go on; none at the end.
  std::optional<Result<ByteSpan, RtcpError>> next();
  size_t remaining() const { return rest_.size(); }

 private:
  ByteSpan rest_;
};

// RFC 3550 A.2: version 2, an SR or RR first, padding only on the last
// packet, every packet readable, and lengths that add up to the datagram.
Result<ByteSpan, RtcpError> validate_rtcp_compound(ByteSpan datagram);

enum class RtcpAcceptance : uint8_t { Compound, ReducedSize };

Result<RtcpAcceptance, RtcpError> validate_rtcp(ByteSpan datagram, bool reduced_size_allowed);

// Adds what the datagram's Generic NACKs about local_ssrc ask for (saturating).
void count_generic_nacks(uint32_t local_ssrc, ByteSpan datagram, uint64_t& nacks_received,
                         uint64_t& packets_asked_for);

}  // namespace tovrek::rtp
