#pragma once
// A running call's media session with a far end that sends RTP into it and
// reads back what the send pipeline wrote.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tovrek-rtp/wire.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/playout_pipeline.hpp"
#include "tovrek/tests/session_fixture.hpp"

namespace tovrek::engine::testing {

struct Played {
  session::PlayedFrame kind = session::PlayedFrame::Silence;
  std::vector<int16_t> samples;
};

// One packet as the far end sent it, copied out of the session's buffer.
struct Sent {
  Bytes bytes;
  rtp::RtpHeader header() const { return *rtp::parse_rtp_header(bytes); }
  ByteSpan payload() const { return header().payload; }
  uint32_t event_duration() const { return uint32_t{payload()[2]} << 8 | payload()[3]; }
  bool event_end() const { return (payload()[1] & 0x80) != 0; }
};

class PipelineTest : public SessionTest {
 protected:
  // The session of one audio section "RTP/AVP <formats>" with these attribute lines, on both ends.
  session::MediaSession& start(const std::string& formats, const std::string& lines = "",
                               session::StartExtras extras = {}) {
    const std::string media = "RTP/AVP " + formats + "\r\n" + lines;
    create(negotiate(description("192.0.2.10", 4000, media), description("198.51.100.7", 5000, media)),
           std::move(extras));
    outcome();
    return media_session();
  }
  // The tests run on one thread; the session's lock guards nothing here.
  session::MediaSession& media_session() { return session()->session(); }

  // The far end's next packet of `payload_type`, received 20 ms after the last.
  void receive(uint8_t payload_type, ByteSpan payload, uint32_t ticks = 160) {
    rtp::RtpPacket packet;
    packet.payload = payload;
    packet.payload_type = payload_type;
    packet.sequence = peer_sequence_++;
    packet.timestamp = peer_timestamp_;
    packet.ssrc = 0x5EED;
    peer_timestamp_ += ticks;
    Bytes wire(12 + payload.size(), 0);
    ASSERT_TRUE(rtp::write_rtp_packet(packet, wire));
    arrival_ = arrival_ + Duration::from_millis(20);
    media_session().rtp.receive_rtp(wire, kPeer, arrival_);
  }
  // A sequence number the far end skips: a lost packet.
  void lose(uint32_t ticks = 160) {
    ++peer_sequence_;
    peer_timestamp_ += ticks;
    arrival_ = arrival_ + Duration::from_millis(20);
  }

  Played play(size_t wanted = SIZE_MAX) {
    session::MediaSession& s = media_session();
    Played p;
    p.samples.assign(s.codec.frame_samples(), 0x7777);
    p.kind = session::playout_pipeline(s, p.samples, wanted);
    return p;
  }

  // The packet of one captured frame, when the pipeline sent one.
  std::optional<Sent> capture(std::span<const int16_t> frame) {
    now_ = now_ + Duration::from_millis(20);
    auto sent = session::capture_entry(media_session(), frame, now_);
    EXPECT_TRUE(sent) << (sent ? "" : to_string(sent.error()));
    if (!sent || !*sent) return std::nullopt;
    Sent out;
    out.bytes.assign((*sent)->payload.begin(), (*sent)->payload.end());
    EXPECT_TRUE(rtp::parse_rtp_header(out.bytes));
    return out;
  }
  std::optional<Sent> capture_silence() { return capture(std::vector<int16_t>(media_session().codec.frame_samples(), 0)); }

  uint16_t peer_sequence_ = 100;
  uint32_t peer_timestamp_ = 9000;
  Instant arrival_ = Instant::from_millis(1000);
  Instant now_ = Instant::from_millis(10'000);
};

}  // namespace tovrek::engine::testing
