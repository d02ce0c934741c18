/*
 * Builds a second RTP stream from a call's packets: fixed offsets map each packet's sequence
 * number and timestamp onto the copy's own, and the rewritten packet is protected if the copy has
 * an SRTP context, then queued. The offsets are taken at the first packet and again when the
 * source changes.
 */
#include "tovrek/session/recording_copy.hpp"

#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::session {

void recording_copy_forward(RecordingCopy& copies, uint8_t side, const rtp::RtpHeader& header) {
  if (side > 1) return;
  CopyStream& copy = copies.streams[side];
  // Packets of another payload type are skipped, and as the offset stays fixed, their sequence
  // numbers remain as gaps in the copy.
  if (!copy.destination || header.payload_type != copy.payload_type) return;

  // A new source continues the copy where its last packet left it.
  if (copies.rebase_on_new_source && copy.source && *copy.source != header.ssrc) {
    copy.offsets_fixed = false;
    copy.base_sequence = copy.next_sequence;
    copy.base_timestamp = copy.next_timestamp;
  }
  copy.source = header.ssrc;
  if (!copy.offsets_fixed) {
    // Unsigned wraparound makes this work in both directions: base 100 and incoming 65000 give
    // offset 636, and 65000 + 636 wraps back to 100.
    copy.sequence_offset = static_cast<uint16_t>(copy.base_sequence - header.sequence);
    copy.timestamp_offset = copy.base_timestamp - header.timestamp;
    copy.offsets_fixed = true;
  }

  rtp::RtpPacket packet;
  packet.payload = header.payload;
  packet.payload_type = copy.copy_payload_type;
  packet.marker = header.marker;
  packet.sequence = static_cast<uint16_t>(header.sequence + copy.sequence_offset);
  packet.timestamp = header.timestamp + copy.timestamp_offset;
  packet.ssrc = copy.ssrc;
  const size_t overhead = copy.srtp ? rtp::srtp_overhead(copy.srtp->params()) : 0;
  // Room for the SRTP overhead is reserved up front because protection grows the packet inside
  // this buffer.
  Bytes bytes(rtp::rtp_packet_length(packet) + overhead, 0);
  auto written = rtp::write_rtp_packet(packet, bytes);
  if (!written) return;
  size_t length = *written;
  if (copy.srtp) {
    auto protected_length = copy.srtp->protect_rtp(bytes, length);
    if (!protected_length) return;
    length = *protected_length;
  }
  bytes.resize(length);

  // A reordered packet leaves the continuation where it was.
  if (!copy.forwarded || static_cast<int16_t>(packet.sequence - copy.next_sequence) >= 0) {
    // The signed 16-bit difference survives wraparound: sequence 2 against a next of 65534 gives
    // 4, so it counts as newer.
    copy.forwarded = true;
    copy.next_sequence = static_cast<uint16_t>(packet.sequence + 1);
    copy.next_timestamp = packet.timestamp + 1;
  }
  if (copies.queue.size() >= kMaxCopyDatagrams) copies.queue.pop_front();
  copies.queue.push_back(CopyDatagram{*copy.destination, std::move(bytes), side});
}

}  // namespace tovrek::session
