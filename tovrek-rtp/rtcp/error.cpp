#include "tovrek-rtp/rtcp/error.hpp"

#include <fmt/format.h>

namespace tovrek::rtp {

std::string to_string(const RtcpWriteError& error) {
  using K = RtcpWriteError::Kind;
  switch (error.kind) {
    case K::BufferTooSmall:
      return fmt::format("the rtcp packet needs {} bytes and the buffer holds {}", error.value, error.given);
    case K::ReportBlocks:
      return fmt::format("{} report blocks, and a report carries at most 31", error.value);
    case K::SdesChunks:
      return fmt::format("{} sdes chunks, and a packet carries at most 31", error.value);
    case K::SdesItemLength:
      return fmt::format("an sdes item of {} bytes, and an item holds at most 255", error.value);
    case K::ByeSources:
      return fmt::format("{} sources in a bye, and a bye names at most 31", error.value);
    case K::ByeReasonLength:
      return fmt::format("a bye reason of {} bytes, and a reason holds at most 255", error.value);
    case K::NoCname:
      return "the report has no sdes cname item";
    case K::NackBufferTooSmall:
      return fmt::format("the generic nack needs {} bytes and the buffer holds {}", error.value, error.given);
    case K::NoNackItems:
      return "a generic nack needs at least one item";
    case K::NackItems:
      return fmt::format("{} nack items, and a generic nack holds at most 65533", error.value);
    case K::NotKeyed:
      return "the stream is still waiting for its srtp keys";
    case K::Srtp:
      return fmt::format("srtcp: {}", to_string(error.srtp));
  }
  return "unknown rtcp write error";
}

std::string to_string(const RtcpError& error) {
  using K = RtcpError::Kind;
  switch (error.kind) {
    case K::TooShort:
      return fmt::format("{} bytes left, and an rtcp packet header needs 4", error.value);
    case K::Version:
      return fmt::format("rtcp version {}, and only version 2 is read", error.value);
    case K::LengthOverrun:
      return fmt::format("an rtcp packet declares {} bytes and only {} are left", error.value, error.available);
    case K::Padding:
      return fmt::format("a padding count of {} with {} bytes after the header, and it must be 1 to that many",
                         error.value, error.available);
    case K::PaddingNotLast:
      return "the padding flag is set on a packet that is not the last of its datagram";
    case K::FirstPacketType:
      return fmt::format("a compound packet starts with type {}, and it must start with 200 or 201",
                         error.packet_type);
    case K::BodyTooShort:
      return fmt::format("an rtcp packet of type {} needs {} bytes after its header and has {}", error.packet_type,
                         error.value, error.available);
    case K::SdesPadding:
      return "an sdes chunk does not end with zero bytes";
    case K::XrBlocks:
      return "the xr report blocks do not fill their packet";
    case K::LengthMismatch:
      return fmt::format("the packets add up to {} bytes and the datagram holds {}", error.value, error.available);
    case K::NotCompound:
      return fmt::format("a datagram starting with type {} is not a compound packet, and reduced size was not agreed",
                         error.packet_type);
    case K::FeedbackTooShort:
      return fmt::format("a feedback packet of type {} needs {} bytes after its header and has {}", error.packet_type,
                         error.value, error.available);
    case K::NackFci:
      return fmt::format("a generic nack with {} bytes of items, and it needs a non-zero multiple of 4", error.value);
  }
  return "unknown rtcp error";
}

}  // namespace tovrek::rtp
