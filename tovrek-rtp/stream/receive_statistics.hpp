#pragma once
// What a stream knows of the far end's source: the locked SSRC, the RFC 3550
// appendix A.1 sequence state (probation, cycles, the highest sequence), the
// interarrival jitter of A.8 and what the report blocks of RTCP are computed
// from. RtpStream keeps one of each and exposes them read-only.
#include <cstdint>
#include <optional>

namespace tovrek::rtp {

inline constexpr uint8_t kMinSequential = 2;
inline constexpr uint16_t kMaxDropout = 3000;
inline constexpr uint16_t kMaxMisorder = 100;

// Three consecutive packets of a new SSRC from the latched address replace the old one.
struct SsrcCandidate {
  uint32_t ssrc = 0;
  uint16_t next_sequence = 0;
  uint8_t count = 0;
  bool operator==(const SsrcCandidate&) const = default;
};

struct SourceState {
  std::optional<uint32_t> ssrc;       // the far end's locked SSRC
  std::optional<uint32_t> rtcp_ssrc;  // sender SSRC of the first report in the last compound received
  uint64_t received = 0;              // packets counted since the source became valid
  uint32_t cycles = 0;                // sequence wraps, saturating
  uint16_t base_seq = 0;
  uint16_t max_seq = 0;
  std::optional<uint16_t> bad_seq;
  uint8_t probation = 0;
  bool seq_initialised = false;
  std::optional<SsrcCandidate> candidate;

  // cycles x 65536 + max_seq.
  uint64_t extended_max() const { return uint64_t{cycles} * 65536 + max_seq; }
  // max(extended_max - base_seq, 0) + 1: what should have arrived.
  uint64_t expected() const {
    uint64_t m = extended_max();
    return (m > base_seq ? m - base_seq : 0) + 1;
  }
};

// The middle 32 bits of the NTP timestamp of the far end's last sender
// report and the 64-bit NTP time it arrived at.
struct LastSenderReport {
  uint32_t middle = 0;
  uint64_t arrived_ntp = 0;
  bool operator==(const LastSenderReport&) const = default;
};

struct ReceiveStatistics {
  std::optional<LastSenderReport> last_sr;
  bool has_transit = false;
  uint32_t last_transit = 0;
  uint64_t expected_prior = 0;
  uint64_t received_prior = 0;
  uint32_t jitter = 0;  // RFC 3550 interarrival jitter scaled by 16 (report field: jitter >> 4)
};

// The last report block the far end sent about this stream.
struct RemoteReport {
  uint8_t fraction_lost = 0;
  uint64_t blocks = 0;  // saturating
  bool operator==(const RemoteReport&) const = default;
};

}  // namespace tovrek::rtp
