#include "tovrek-rtp/wire.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrek::rtp {

namespace {

RtpHeaderError header_error(RtpHeaderError::Kind kind, size_t value, size_t available = 0) {
  return {kind, value, available};
}

RtpWriteError write_error(RtpWriteError::Kind kind, size_t value, size_t given = 0) {
  return {kind, value, given, {}};
}

}  // namespace

Result<RtpHeader, RtpHeaderError> parse_rtp_header(ByteSpan packet) {
  using K = RtpHeaderError::Kind;
  const size_t length = packet.size();
  if (length < kRtpFixedHeader) return make_unexpected(header_error(K::TooShort, length));
  const uint8_t b0 = packet[0];
  const uint8_t version = b0 >> 6;
  if (version != 2) return make_unexpected(header_error(K::Version, version));
  size_t rest = length - kRtpFixedHeader;
  size_t at = kRtpFixedHeader;

  RtpHeader header;
  const size_t csrc_bytes = 4 * size_t{b0 & 0x0Fu};
  if (csrc_bytes > rest) return make_unexpected(header_error(K::CsrcOverrun, csrc_bytes, rest));
  header.csrcs = packet.subspan(at, csrc_bytes);
  at += csrc_bytes;
  rest -= csrc_bytes;

  if (b0 & 0x10) {
    if (rest < 4) return make_unexpected(header_error(K::ExtensionOverrun, 0, rest));
    const uint16_t profile = load_be16(packet.data() + at);
    const size_t data_bytes = 4 * size_t{load_be16(packet.data() + at + 2)};
    at += 4;
    rest -= 4;
    if (data_bytes > rest) return make_unexpected(header_error(K::ExtensionOverrun, data_bytes, rest));
    header.extension = RtpExtensionView{profile, packet.subspan(at, data_bytes)};
    at += data_bytes;
    rest -= data_bytes;
  }

  size_t payload_bytes = rest;
  if (b0 & 0x20) {
    const size_t count = rest == 0 ? 0 : packet[length - 1];
    if (count == 0 || count > rest) return make_unexpected(header_error(K::Padding, count, rest));
    payload_bytes = rest - count;
  }
  header.payload = packet.subspan(at, payload_bytes);
  header.marker = (packet[1] & 0x80) != 0;
  header.payload_type = packet[1] & 0x7F;
  header.sequence = load_be16(packet.data() + 2);
  header.timestamp = load_be32(packet.data() + 4);
  header.ssrc = load_be32(packet.data() + 8);
  return header;
}

size_t rtp_packet_length(const RtpPacket& packet) {
  size_t n = kRtpFixedHeader + 4 * packet.csrcs.size() + packet.payload.size();
  if (packet.extension) n += 4 + packet.extension->data.size();
  return n;
}

Result<size_t, RtpWriteError> write_rtp_packet(const RtpPacket& packet, std::span<uint8_t> out) {
  using K = RtpWriteError::Kind;
  if (packet.payload_type > 127) return make_unexpected(write_error(K::PayloadType, packet.payload_type));
  if (packet.csrcs.size() > kMaxCsrcs) return make_unexpected(write_error(K::CsrcCount, packet.csrcs.size()));
  if (packet.extension) {
    const size_t n = packet.extension->data.size();
    if (n % 4 != 0 || n >= kMaxExtensionData) return make_unexpected(write_error(K::ExtensionLength, n));
  }
  const size_t needed = rtp_packet_length(packet);
  if (needed > out.size()) return make_unexpected(write_error(K::BufferTooSmall, needed, out.size()));

  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (packet.extension ? 0x10 : 0) | packet.csrcs.size());
  p[1] = static_cast<uint8_t>((packet.marker ? 0x80 : 0) | packet.payload_type);
  store_be16(p + 2, packet.sequence);
  store_be32(p + 4, packet.timestamp);
  store_be32(p + 8, packet.ssrc);
  p += kRtpFixedHeader;
  for (uint32_t csrc : packet.csrcs) {
    store_be32(p, csrc);
    p += 4;
  }
  if (packet.extension) {
    const ByteSpan data = packet.extension->data;
    store_be16(p, packet.extension->profile);
    store_be16(p + 2, static_cast<uint16_t>(data.size() / 4));
    p = std::copy(data.begin(), data.end(), p + 4);
  }
  std::copy(packet.payload.begin(), packet.payload.end(), p);
  return needed;
}

bool is_rtcp_packet(ByteSpan datagram) { return datagram.size() >= 2 && (datagram[1] >> 5) == 0b110; }

std::string to_string(const RtpHeaderError& error) {
  using K = RtpHeaderError::Kind;
  switch (error.kind) {
    case K::TooShort:
      return fmt::format("an rtp packet of {} bytes is shorter than its 12-byte fixed header", error.value);
    case K::Version:
      return fmt::format("rtp version {}, and only version 2 is read", error.value);
    case K::CsrcOverrun:
      return fmt::format("the csrc list needs {} bytes and only {} follow the fixed header", error.value,
                         error.available);
    case K::ExtensionOverrun:
      return fmt::format("the header extension needs {} bytes and only {} remain", error.value, error.available);
    case K::Padding:
      return fmt::format("a padding count of {} with {} bytes after the header, and it must be 1 to that many",
                         error.value, error.available);
  }
  return "unknown rtp header error";
}

std::string to_string(const RtpWriteError& error) {
  using K = RtpWriteError::Kind;
  switch (error.kind) {
    case K::BufferTooSmall:
      return fmt::format("the packet needs {} bytes and the buffer holds {}", error.value, error.given);
    case K::PayloadType:
      return fmt::format("payload type {} is above 127", error.value);
    case K::CsrcCount:
      return fmt::format("{} contributing sources, and a packet carries at most 15", error.value);
    case K::ExtensionLength:
      return fmt::format("a header extension of {} bytes, and it must be a multiple of 4 below 262144",
                         error.value);
    case K::Volume:
      return fmt::format("volume {} is above 63", error.value);
    case K::NotKeyed:
      return "the stream is still waiting for its srtp keys";
    case K::Srtp:
      return fmt::format("srtp: {}", to_string(error.srtp));
  }
  return "unknown rtp write error";
}

}  // namespace tovrek::rtp
