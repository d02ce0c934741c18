#pragma once
// Why an RTCP packet could not be written, and why a received one was refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovrek-rtp/srtp/error.hpp"

namespace tovrek::rtp {

// The writers' refusals; the stream operations add NotKeyed and Srtp.
struct RtcpWriteError {
  enum class Kind : uint8_t {
    BufferTooSmall,      // value: needed, given
    ReportBlocks,        // value: the count, above 31
    SdesChunks,          // value: the count, above 31
    SdesItemLength,      // value: the length, above 255
    ByeSources,          // value: the count, above 31
    ByeReasonLength,     // value: the length, above 255
    NoCname,             // no SDES item of type 1 in any chunk
    NackBufferTooSmall,  // value: needed, given
    NoNackItems,
    NackItems,  // value: the item count that would pass 262147 bytes
    NotKeyed,
    Srtp,  // srtp: the protection's refusal
  };
  Kind kind = Kind::BufferTooSmall;
  size_t value = 0;
  size_t given = 0;
  SrtpError srtp;

  static RtcpWriteError of(Kind kind, size_t value = 0, size_t given = 0) { return {kind, value, given, {}}; }
  bool operator==(const RtcpWriteError&) const = default;
};

std::string to_string(const RtcpWriteError& error);

// Which check a received RTCP datagram failed, with the numbers involved.
struct RtcpError {
  enum class Kind : uint8_t {
    TooShort,          // value: bytes left (fewer than 4)
    Version,           // value: the version
    LengthOverrun,     // value: declared bytes, available: bytes left
    Padding,           // value: the padding count, available: bytes after the header
    PaddingNotLast,    // the padding flag on a packet that is not the last
    FirstPacketType,   // packet_type: not SR or RR
    BodyTooShort,      // packet_type; value: bytes needed, available: bytes present
    SdesPadding,       // a chunk's end or padding is not zero bytes
    XrBlocks,          // the XR blocks do not fill the packet exactly
    LengthMismatch,    // value: the packets' total, available: the datagram's length
    NotCompound,       // packet_type: a first packet other than SR or RR where reduced size is not allowed
    FeedbackTooShort,  // packet_type; value: bytes needed, available: bytes present
    NackFci,           // value: the FCI length (empty or not a multiple of 4)
  };
  Kind kind = Kind::TooShort;
  uint8_t packet_type = 0;
  size_t value = 0;
  size_t available = 0;

  bool operator==(const RtcpError&) const = default;
};

// For logs only; the error itself carries numbers, not text.
std::string to_string(const RtcpError& error);

}  // namespace tovrek::rtp
