/*
 * Reads and validates received RTCP without copying its bytes. RtcpPacketWalk cuts a datagram into
 * packets by their declared lengths, and body_of strips the header and padding from one packet.
 * parse_rtcp_packet turns a packet into a view that borrows the input, so the datagram must
 * outlive it. validate_rtcp looks at the first packet to choose between the compound rules, which
 * parse each packet, and the lighter reduced-size rules. count_generic_nacks walks the datagram
 * again and skips what it cannot use.
 */
#include "tovrek-rtp/rtcp/parse.hpp"
#include "tovrek-rtp/saturating.hpp"

namespace tovrek::rtp {
namespace {

using ParseKind = RtcpError::Kind;

RtcpError error(ParseKind kind, uint8_t type = 0, size_t value = 0, size_t available = 0) {
  return RtcpError{kind, type, value, available};
}

// The body after the 4-byte header less its padding.
Result<ByteSpan, RtcpError> body_of(ByteSpan packet) {
  // Needs a packet of at least 4 bytes, which the walk and parse_rtcp_packet make sure of.
  ByteSpan body = packet.subspan(4);
  if (packet[0] & 0x20) {
    // The last byte says how many padding bytes there are, itself included, so 0 is invalid. The
    // count may use up the body but must not reach into the header.
    const size_t pad = packet.back();
    if (pad == 0 || pad > body.size()) return tl::unexpected(error(ParseKind::Padding, packet[1], pad, body.size()));
    body = body.first(body.size() - pad);
  }
  return body;
}

// An SDES chunk from `at`: SSRC, items, the zero end byte, zero padding to 4.
// Returns the offset after it.
Result<size_t, RtcpError> read_chunk(ByteSpan body, size_t at) {
  const auto short_of = [&](size_t need) {
    return tl::unexpected(error(ParseKind::BodyTooShort, kRtcpSdes, need, body.size()));
  };
  if (body.size() - at < 4) return short_of(at + 4);
  at += 4;
  for (;;) {
    // Running out of bytes before a zero type is an error, since the items have no count and end
    // just at that byte.
    if (at >= body.size()) return short_of(at + 1);
    const uint8_t type = body[at];
    if (type == 0) break;
    if (body.size() - at < 2) return short_of(at + 2);
    const size_t length = body[at + 1];
    // Comparing against what is left, after the two bytes are known to exist, keeps the
    // subtraction from wrapping.
    if (body.size() - at - 2 < length) return short_of(at + 2 + length);
    at += 2 + length;
  }
  // The end byte at `at`, then zeros to the next multiple of 4 of the packet
  // (whose 4-byte header aligns the body alike).
  const size_t end = (at + 4) & ~size_t{3};
  // An end byte at offset 16 gives an end of 20, and so does one at 19: the chunk closes with one
  // to four zero bytes.
  if (end > body.size()) return short_of(end);
  for (size_t i = at; i < end; ++i)
    if (body[i] != 0) return tl::unexpected(error(ParseKind::SdesPadding, kRtcpSdes));
  return end;
}

// Whether a walked packet is a sound reduced-size Generic NACK or other feedback.
Result<void, RtcpError> check_feedback(ByteSpan packet) {
  const uint8_t type = packet[1];
  auto body = body_of(packet);
  if (!body) return tl::unexpected(body.error());
  // Feedback starts with the sender's and the media source's SSRCs, 8 bytes together.
  if (body->size() < 8) return tl::unexpected(error(ParseKind::FeedbackTooShort, type, 8, body->size()));
  if (type == kRtcpRtpfb && (packet[0] & 0x1F) == 1) {
    const size_t fci = body->size() - 8;
    // A Generic NACK needs at least one 4-byte item and no partial one.
    if (fci == 0 || fci % 4 != 0) return tl::unexpected(error(ParseKind::NackFci, type, fci));
  }
  return {};
}

}  // namespace

ReportBlock report_block_at(ByteSpan blocks, size_t i) {
  // Does no bounds check: i must be below report_block_count(blocks).
  const uint8_t* p = blocks.data() + kReportBlockLength * i;
  ReportBlock b;
  b.ssrc = load_be32(p);
  b.fraction_lost = p[4];
  const uint32_t lost = load_be24(p + 5);
  // Extends the sign of the 24-bit count: 0xFFFFFF has its top bit set, becomes 0xFFFFFFFF and
  // reads as -1, which duplicates can cause.
  b.cumulative_lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
  b.extended_highest_sequence = load_be32(p + 8);
  b.jitter = load_be32(p + 12);
  b.lsr = load_be32(p + 16);
  b.dlsr = load_be32(p + 20);
  return b;
}

Result<RtcpPacketView, RtcpError> parse_rtcp_packet(ByteSpan packet) {
  if (packet.size() < 4) return tl::unexpected(error(ParseKind::TooShort, 0, packet.size()));
  const uint8_t type = packet[1];
  const size_t count = packet[0] & 0x1F;
  auto padded = body_of(packet);
  if (!padded) return tl::unexpected(padded.error());
  const ByteSpan body = *padded;
  const auto need = [&](size_t n) -> Result<void, RtcpError> {
    if (body.size() < n) return tl::unexpected(error(ParseKind::BodyTooShort, type, n, body.size()));
    return {};
  };
  switch (type) {
    case kRtcpSr: {
      // The fixed part of an SR body is 24 bytes; with two report blocks 24 + 48 = 72 are needed.
      // Bytes after the blocks are accepted but left out of the view.
      const size_t n = 24 + kReportBlockLength * count;
      TOVREK_TRY(need(n));
      SrView v;
      v.ssrc = load_be32(body.data());
      v.ntp_timestamp = load_be64(body.data() + 4);
      v.rtp_timestamp = load_be32(body.data() + 12);
      v.packet_count = load_be32(body.data() + 16);
      v.octet_count = load_be32(body.data() + 20);
      v.blocks = body.subspan(24, kReportBlockLength * count);
      return v;
    }
    case kRtcpRr: {
      TOVREK_TRY(need(4 + kReportBlockLength * count));
      return RrView{load_be32(body.data()), body.subspan(4, kReportBlockLength * count)};
    }
    case kRtcpSdes: {
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        auto next = read_chunk(body, at);
        if (!next) return tl::unexpected(next.error());
        at = *next;
      }
      // The view ends after the last counted chunk, so later bytes in the body are not part of it.
      return SdesView{body.first(at), count};
    }
    case kRtcpBye: {
      const size_t n = 4 * count;
      TOVREK_TRY(need(n));
      ByeView v{body.first(n), {}};
      // Bytes after the SSRCs mean a reason led by its length byte. A length of 0 gives the same
      // empty reason as none at all.
      if (body.size() > n) {
        const size_t length = body[n];
        TOVREK_TRY(need(n + 1 + length));
        v.reason = body.subspan(n + 1, length);
      }
      return v;
    }
    case kRtcpXr: {
      TOVREK_TRY(need(4));
      size_t at = 4;
      while (at < body.size()) {
        if (body.size() - at < 4) return tl::unexpected(error(ParseKind::XrBlocks, type));
        // The block's length field counts words after its own 4-byte header, so 8 means 36 bytes.
        // A length of 0 still advances by 4, which keeps the loop from standing still.
        const size_t length = 4 + 4 * size_t{load_be16(body.data() + at + 2)};
        if (length > body.size() - at) return tl::unexpected(error(ParseKind::XrBlocks, type));
        at += length;
      }
      return XrView{load_be32(body.data()), body.subspan(4)};
    }
    default:
      // An unknown type is no error, but its padding has been checked by body_of.
      return SkippedView{type};
  }
}

std::optional<Result<ByteSpan, RtcpError>> RtcpPacketWalk::next() {
  if (rest_.empty()) return std::nullopt;
  // An error leaves rest_ where it was, so calling next again returns the same error; callers must
  // stop at the first one.
  if (rest_.size() < 4) return tl::unexpected(error(ParseKind::TooShort, 0, rest_.size()));
  if ((rest_[0] >> 6) != 2) return tl::unexpected(error(ParseKind::Version, rest_[1], rest_[0] >> 6));
  // A length field of 7 means (7 + 1) x 4 = 32 bytes, so a packet is never shorter than its
  // header.
  const size_t length = 4 * (size_t{load_be16(rest_.data() + 2)} + 1);
  if (length > rest_.size()) return tl::unexpected(error(ParseKind::LengthOverrun, rest_[1], length, rest_.size()));
  const ByteSpan packet = rest_.first(length);
  rest_ = rest_.subspan(length);
  return packet;
}

Result<ByteSpan, RtcpError> validate_rtcp_compound(ByteSpan datagram) {
  RtcpPacketWalk walk(datagram);
  bool first = true;
  size_t total = 0;
  while (auto item = walk.next()) {
    if (!*item) return tl::unexpected(item->error());
    const ByteSpan packet = **item;
    const uint8_t type = packet[1];
    if (first && type != kRtcpSr && type != kRtcpRr) return tl::unexpected(error(ParseKind::FirstPacketType, type));
    first = false;
    // The walk has already stepped past this packet, so a non-zero remainder means that another
    // one follows.
    if ((packet[0] & 0x20) && walk.remaining() != 0) return tl::unexpected(error(ParseKind::PaddingNotLast, type));
    auto view = parse_rtcp_packet(packet);
    if (!view) return tl::unexpected(view.error());
    total += packet.size();
  }
  // An empty datagram passes the loop without an iteration and has to be refused here.
  if (datagram.empty()) return tl::unexpected(error(ParseKind::TooShort, 0, 0));
  if (total != datagram.size()) return tl::unexpected(error(ParseKind::LengthMismatch, 0, total, datagram.size()));
  // No SDES CNAME is asked for: WebRTC stacks send each receiver report as a
  // packet of its own, and its report blocks are as good as a compound's.
  return datagram;
}

Result<RtcpAcceptance, RtcpError> validate_rtcp(ByteSpan datagram, bool reduced_size_allowed) {
  RtcpPacketWalk walk(datagram);
  auto first = walk.next();
  if (!first) return tl::unexpected(error(ParseKind::TooShort, 0, 0));
  if (!*first) return tl::unexpected(first->error());
  const uint8_t type = (**first)[1];
  if (type == kRtcpSr || type == kRtcpRr) {
    auto ok = validate_rtcp_compound(datagram);
    if (!ok) return tl::unexpected(ok.error());
    return RtcpAcceptance::Compound;
  }
  if (!reduced_size_allowed) return tl::unexpected(error(ParseKind::NotCompound, type));
  // Starts a new walk, because the first packet was taken from the other one and needs the same
  // checks. Types other than the two feedback ones are checked here for header and padding
  // position, not for their contents.
  for (RtcpPacketWalk again(datagram); auto item = again.next();) {
    if (!*item) return tl::unexpected(item->error());
    const ByteSpan packet = **item;
    if ((packet[0] & 0x20) && again.remaining() != 0)
      return tl::unexpected(error(ParseKind::PaddingNotLast, packet[1]));
    if (packet[1] == kRtcpRtpfb || packet[1] == kRtcpPsfb) {
      TOVREK_TRY(check_feedback(packet));
    }
  }
  return RtcpAcceptance::ReducedSize;
}

void count_generic_nacks(uint32_t local_ssrc, ByteSpan datagram, uint64_t& nacks_received,
                         uint64_t& packets_asked_for) {
  RtcpPacketWalk walk(datagram);
  while (auto item = walk.next()) {
    if (!*item) return;
    const ByteSpan packet = **item;
    if (packet[1] != kRtcpRtpfb || (packet[0] & 0x1F) != 1) continue;
    auto body = body_of(packet);
    // 12 is the two SSRCs plus one item. A NACK of another shape is skipped and the walk goes on,
    // whereas a broken header ends it.
    if (!body || body->size() < 12 || (body->size() - 8) % 4 != 0) continue;
    // The second SSRC names the stream the NACK is about; those for other streams are not counted.
    if (load_be32(body->data() + 4) != local_ssrc) continue;
    nacks_received = sat_add(nacks_received, 1);
    for (size_t at = 8; at < body->size(); at += 4) {
      const NackItem nack{load_be16(body->data() + at), load_be16(body->data() + at + 2)};
      packets_asked_for = sat_add(packets_asked_for, nack_item_packets(nack));
    }
  }
}

}  // namespace tovrek::rtp
