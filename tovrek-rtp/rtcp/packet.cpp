/*
 * Sizes and writes outgoing RTCP into a caller's buffer. write_rtcp_compound takes its total from
 * rtcp_compound_length, compares it with the buffer once, and then lays down the report, SDES, XR
 * and BYE behind a running offset. The length helpers and the writers must therefore agree byte
 * for byte, since most stores have no check of their own. write_rtcp_bye and write_generic_nack
 * check their own limits and room, so they can also be called alone.
 */
#include "tovrek-rtp/rtcp/packet.hpp"

#include <algorithm>

#include "tovrek-base/bytes.hpp"

namespace tovrek::rtp {
namespace {

using WriteKind = RtcpWriteError::Kind;

// Rounds up to a multiple of 4, so 17 gives 20 and 20 stays 20.
size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

size_t chunk_length(const SdesChunk& chunk) {
  // Counts the SSRC, two bytes plus text per item, and at least one zero end byte. A single
  // 10-byte CNAME takes 4 + 12 + 1 = 17, padded to 20; a chunk whose items already end on a word
  // boundary still grows by a whole word.
  size_t n = 4;
  for (const SdesItem& item : chunk.items) n += 2 + item.text.size();
  return round4(n + 1);
}

std::span<const ReportBlock> blocks_of(const RtcpReport& report) {
  return std::visit([](const auto& r) { return r.blocks; }, report.report);
}

void header(uint8_t* p, size_t count, uint8_t type, size_t length) {
  // 0x80 is version 2 without padding. The count has five bits, so callers must refuse more than
  // 31 beforehand or the mask would silently shorten it.
  p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  p[1] = type;
  // RTCP gives its length in 32-bit words less one: an SR with one block has 28 + 24 = 52 bytes
  // and stores 12. The length passed in has to be a multiple of 4.
  store_be16(p + 2, static_cast<uint16_t>(length / 4 - 1));
}

}  // namespace

size_t rtcp_bye_length(size_t sources, std::string_view reason) {
  // An empty reason takes no bytes at all, not even its length byte; "bye" takes 1 + 3 = 4.
  return 4 + 4 * sources + (reason.empty() ? 0 : round4(1 + reason.size()));
}

size_t rtcp_compound_length(const RtcpReport& report) {
  size_t n = std::holds_alternative<SrReport>(report.report) ? 28 : 8;
  n += kReportBlockLength * blocks_of(report).size();
  n += 4;
  for (const SdesChunk& chunk : report.sdes) n += chunk_length(chunk);
  if (report.xr) n += kXrVoipMetricsPacketLength;
  if (report.bye) n += rtcp_bye_length(report.bye->ssrcs.size(), report.bye->reason);
  return n;
}

size_t write_report_block(std::span<uint8_t> out, size_t offset, const ReportBlock& b) {
  // The wire field is a signed 24-bit number, so the value is held to that range before masking;
  // -1 goes out as 0xFFFFFF.
  const int32_t lost = std::clamp<int32_t>(b.cumulative_lost, -8388608, 8388607);
  const auto fits = [&](size_t at, size_t n) { return at <= out.size() && n <= out.size() - at; };
  // The pointer is held inside the buffer even when offset lies past its end, and the fits checks
  // then skip the fields. The returned offset advances by 24 regardless of how much was written.
  uint8_t* p = out.data() + std::min(offset, out.size());
  if (fits(offset, 4)) store_be32(p, b.ssrc);
  if (fits(offset + 4, 1)) p[4] = b.fraction_lost;
  if (fits(offset + 5, 3)) store_be24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  if (fits(offset + 8, 4)) store_be32(p + 8, b.extended_highest_sequence);
  if (fits(offset + 12, 4)) store_be32(p + 12, b.jitter);
  if (fits(offset + 16, 4)) store_be32(p + 16, b.lsr);
  if (fits(offset + 20, 4)) store_be32(p + 20, b.dlsr);
  return offset + kReportBlockLength;
}

Result<size_t, RtcpWriteError> write_rtcp_compound(const RtcpReport& report, std::span<uint8_t> out) {
  const bool has_cname = std::any_of(report.sdes.begin(), report.sdes.end(), [](const SdesChunk& c) {
    return std::any_of(c.items.begin(), c.items.end(), [](const SdesItem& i) { return i.type == kSdesCname; });
  });
  if (!has_cname) return tl::unexpected(RtcpWriteError::of(WriteKind::NoCname));
  const size_t total = rtcp_compound_length(report);
  // This one check covers the unchecked stores below, so a part added to the packet must be added
  // to rtcp_compound_length too.
  if (total > out.size()) return tl::unexpected(RtcpWriteError::of(WriteKind::BufferTooSmall, total, out.size()));
  const std::span<const ReportBlock> blocks = blocks_of(report);
  if (blocks.size() > kMaxRtcpCount) return tl::unexpected(RtcpWriteError::of(WriteKind::ReportBlocks, blocks.size()));

  uint8_t* p = out.data();
  size_t at = 0;
  if (const auto* sr = std::get_if<SrReport>(&report.report)) {
    const size_t length = 28 + kReportBlockLength * blocks.size();
    header(p, blocks.size(), kRtcpSr, length);
    store_be32(p + 4, sr->ssrc);
    store_be64(p + 8, sr->ntp_timestamp);
    store_be32(p + 16, sr->rtp_timestamp);
    store_be32(p + 20, sr->packet_count);
    store_be32(p + 24, sr->octet_count);
    at = 28;
  } else {
    const auto& rr = std::get<RrReport>(report.report);
    header(p, blocks.size(), kRtcpRr, 8 + kReportBlockLength * blocks.size());
    store_be32(p + 4, rr.ssrc);
    at = 8;
  }
  for (const ReportBlock& b : blocks) at = write_report_block(out, at, b);

  if (report.sdes.size() > kMaxRtcpCount)
    return tl::unexpected(RtcpWriteError::of(WriteKind::SdesChunks, report.sdes.size()));
  size_t sdes_length = 4;
  for (const SdesChunk& chunk : report.sdes) sdes_length += chunk_length(chunk);
  header(p + at, report.sdes.size(), kRtcpSdes, sdes_length);
  at += 4;
  for (const SdesChunk& chunk : report.sdes) {
    // The end is fixed before the offset moves, because the fill after the items needs it to know
    // how much padding is left.
    const size_t end = at + chunk_length(chunk);
    store_be32(p + at, chunk.ssrc);
    at += 4;
    for (const SdesItem& item : chunk.items) {
      // The length goes out in a single byte, so a longer text could not be represented.
      if (item.text.size() > kMaxSdesText)
        return tl::unexpected(RtcpWriteError::of(WriteKind::SdesItemLength, item.text.size()));
      p[at] = item.type;
      p[at + 1] = static_cast<uint8_t>(item.text.size());
      std::copy(item.text.begin(), item.text.end(), p + at + 2);
      at += 2 + item.text.size();
    }
    std::fill(p + at, p + end, uint8_t{0});  // end byte and padding
    at = end;
  }

  if (report.xr) {
    // The XR writer sees just the unused tail of the buffer and returns how much of it was taken.
    auto n = write_xr_voip_metrics(report.xr->reporter_ssrc, report.xr->block, out.subspan(at));
    if (!n) return tl::unexpected(RtcpWriteError::of(WriteKind::BufferTooSmall, total, out.size()));
    at += *n;
  }
  if (report.bye) {
    auto n = write_rtcp_bye(report.bye->ssrcs, report.bye->reason, out.subspan(at));
    if (!n) return tl::unexpected(n.error());
    at += *n;
  }
  return at;
}

Result<size_t, RtcpWriteError> write_rtcp_bye(std::span<const uint32_t> ssrcs, std::string_view reason,
                                              std::span<uint8_t> out) {
  if (ssrcs.size() > kMaxRtcpCount) return tl::unexpected(RtcpWriteError::of(WriteKind::ByeSources, ssrcs.size()));
  if (reason.size() > kMaxSdesText)
    return tl::unexpected(RtcpWriteError::of(WriteKind::ByeReasonLength, reason.size()));
  const size_t length = rtcp_bye_length(ssrcs.size(), reason);
  if (length > out.size()) return tl::unexpected(RtcpWriteError::of(WriteKind::BufferTooSmall, length, out.size()));
  uint8_t* p = out.data();
  header(p, ssrcs.size(), kRtcpBye, length);
  size_t at = 4;
  for (uint32_t ssrc : ssrcs) {
    store_be32(p + at, ssrc);
    at += 4;
  }
  if (!reason.empty()) {
    p[at++] = static_cast<uint8_t>(reason.size());
    std::copy(reason.begin(), reason.end(), p + at);
    at += reason.size();
  }
  // Zeroes the padding after the reason; without a reason the range is empty. The caller's buffer
  // may hold old bytes, which would otherwise be sent.
  std::fill(p + at, p + length, uint8_t{0});
  return length;
}

Result<size_t, RtcpWriteError> write_generic_nack(uint32_t sender_ssrc, uint32_t media_ssrc,
                                                  std::span<const NackItem> items, std::span<uint8_t> out) {
  if (items.empty()) return tl::unexpected(RtcpWriteError::of(WriteKind::NoNackItems));
  // The limit is (262147 - 12) / 4 = 65533 items. That makes 262144 bytes, whose word count less
  // one is 65535, the largest value the 16-bit length field holds.
  if (items.size() > (kMaxGenericNackLength - 12) / 4)
    return tl::unexpected(RtcpWriteError::of(WriteKind::NackItems, items.size()));
  const size_t length = generic_nack_length(items.size());
  if (length > out.size()) return tl::unexpected(RtcpWriteError::of(WriteKind::NackBufferTooSmall, length, out.size()));
  uint8_t* p = out.data();
  // Version 2 with feedback format 1, which together with the RTPFB type marks a Generic NACK.
  p[0] = 0x81;
  p[1] = kRtcpRtpfb;
  store_be16(p + 2, static_cast<uint16_t>(length / 4 - 1));
  store_be32(p + 4, sender_ssrc);
  store_be32(p + 8, media_ssrc);
  size_t at = 12;
  for (const NackItem& item : items) {
    store_be16(p + at, item.pid);
    store_be16(p + at + 2, item.blp);
    at += 4;
  }
  return length;
}

}  // namespace tovrek::rtp
