#pragma once
// The far end of a running call as raw datagrams: its RTP, RTCP and DTLS
// records, handed to the session's receive path.
#include <array>
#include <vector>

#include "tovrek-rtp/rtcp/packet.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

inline constexpr uint32_t kPeerSsrc = 0x5EED;
inline constexpr uint32_t kOurSsrc = 0x11223344;

class MediaFlowTest : public PipelineTest {
 protected:
  // A far-end RTP packet in the clear.
  Bytes rtp_packet(uint8_t payload_type, ByteSpan payload, uint16_t sequence, uint32_t timestamp,
                   bool marker = false) {
    rtp::RtpPacket packet;
    packet.payload = payload;
    packet.payload_type = payload_type;
    packet.sequence = sequence;
    packet.timestamp = timestamp;
    packet.ssrc = kPeerSsrc;
    packet.marker = marker;
    Bytes wire(12 + payload.size(), 0);
    EXPECT_TRUE(rtp::write_rtp_packet(packet, wire));
    return wire;
  }
  Bytes voice(uint16_t sequence) {
    const std::vector<uint8_t> payload(160, 0xFF);
    return rtp_packet(0, payload, sequence, 9000 + 160u * sequence);
  }
  // An RFC 4733 packet of event 1 on payload type 101.
  Bytes event(uint16_t sequence, uint32_t timestamp, uint16_t duration, bool end) {
    const std::array<uint8_t, 4> body{1, static_cast<uint8_t>((end ? 0x80 : 0) | 10),
                                      static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
    return rtp_packet(101, body, sequence, timestamp);
  }
  // A receiver report about this end's source, optionally with a BYE.
  Bytes receiver_report(uint8_t fraction_lost, bool bye = false) {
    const rtp::ReportBlock block{kOurSsrc, fraction_lost, 0, 100, 0, 0, 0};
    const std::array<rtp::ReportBlock, 1> blocks{block};
    const std::array<rtp::SdesItem, 1> items{rtp::SdesItem{rtp::kSdesCname, "far@end"}};
    const std::array<rtp::SdesChunk, 1> chunks{rtp::SdesChunk{kPeerSsrc, items}};
    const std::array<uint32_t, 1> gone{kPeerSsrc};
    rtp::RtcpReport report{rtp::RrReport{kPeerSsrc, blocks}, chunks, std::nullopt, std::nullopt};
    if (bye) report.bye = rtp::ByePart{gone, ""};
    Bytes wire(rtp::rtcp_compound_length(report), 0);
    EXPECT_TRUE(rtp::write_rtcp_compound(report, wire));
    return wire;
  }

  // The far end's first packet, which the stream holds on probation, and the
  // second, which starts the stream; later sequence numbers follow from 3.
  void start_stream() {
    EXPECT_EQ(take(voice(1)), session::ReceiveOutcome::Kind::Refused);
    EXPECT_EQ(take(voice(2)), session::ReceiveOutcome::Kind::Rtp);
  }

  session::ReceiveOutcome::Kind take(Bytes datagram, const SocketAddress& from = kPeer) {
    now_ = now_ + Duration::from_millis(20);
    return session::media_receive(media_session(), datagram, from, now_).kind;
  }

  std::vector<session::MediaEvent> drain_events() {
    std::vector<session::MediaEvent> out;
    while (auto e = media_session().events.pop()) out.push_back(std::move(*e));
    return out;
  }
};

}  // namespace tovrek::engine::testing
