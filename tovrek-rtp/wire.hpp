#pragma once
// The RTP packet codec: the fixed header, CSRC list, header extension and
// padding of a received packet read into a view that borrows the caller's
// bytes; a packet written from a description into a caller's buffer; RTCP told
// from RTP on a shared port.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-rtp/srtp/error.hpp"

namespace tovrek::rtp {

inline constexpr size_t kRtpFixedHeader = 12;
inline constexpr size_t kMaxCsrcs = 15;
// Extension data is counted in 16-bit words of 4 bytes: below 65536 words.
inline constexpr size_t kMaxExtensionData = 262144;

struct RtpExtensionView {
  uint16_t profile = 0;
  ByteSpan data;  // 4 x length bytes
};

// A received packet's header, every range a view into the received bytes.
struct RtpHeader {
  ByteSpan csrcs;  // 4 x CC bytes, network order
  ByteSpan payload;
  std::optional<RtpExtensionView> extension;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;
  bool marker = false;

  size_t csrc_count() const { return csrcs.size() / 4; }
  uint32_t csrc(size_t i) const { return load_be32(csrcs.data() + 4 * i); }
};

struct RtpExtension {
  uint16_t profile = 0;
  ByteSpan data;  // a multiple of 4 bytes, below 262144
};

// What the writer is handed; it borrows every range.
struct RtpPacket {
  std::span<const uint32_t> csrcs;  // at most 15
  ByteSpan payload;
  std::optional<RtpExtension> extension;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payload_type = 0;  // at most 127
  bool marker = false;
};

struct RtpHeaderError {
  enum class Kind : uint8_t { TooShort, Version, CsrcOverrun, ExtensionOverrun, Padding };
  Kind kind = Kind::TooShort;
  size_t value = 0;      // TooShort: length; Version: version; CsrcOverrun: CSRC bytes;
                         // ExtensionOverrun: bytes needed; Padding: padding count
  size_t available = 0;  // CsrcOverrun, ExtensionOverrun, Padding: bytes available
  bool operator==(const RtpHeaderError&) const = default;
};

std::string to_string(const RtpHeaderError& error);

// The writers' refusals. The stream writers add Volume, NotKeyed and Srtp.
struct RtpWriteError {
  enum class Kind : uint8_t { BufferTooSmall, PayloadType, CsrcCount, ExtensionLength, Volume, NotKeyed, Srtp };
  Kind kind = Kind::BufferTooSmall;
  size_t value = 0;  // BufferTooSmall: needed; PayloadType, CsrcCount, ExtensionLength, Volume: the value
  size_t given = 0;  // BufferTooSmall
  SrtpError srtp;    // Srtp
  bool operator==(const RtpWriteError&) const = default;
};

std::string to_string(const RtpWriteError& error);

Result<RtpHeader, RtpHeaderError> parse_rtp_header(ByteSpan packet);

// 12 + 4 x CSRCs + (4 + extension data, with an extension) + payload.
size_t rtp_packet_length(const RtpPacket& packet);

// Writes the whole packet at the start of out; nothing is written when a check fails.
Result<size_t, RtpWriteError> write_rtp_packet(const RtpPacket& packet, std::span<uint8_t> out);

// A datagram already sorted into the RTP/RTCP class is RTCP when its second
// byte is 192 to 223 (RFC 5761 section 4).
bool is_rtcp_packet(ByteSpan datagram);

}  // namespace tovrek::rtp
