// The copies of a call's packets for a recording server.
#include <vector>

#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/session/recording_copy.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

using session::RecordingCopy;
using session::recording_copy_forward;

namespace {

// Turns a call's RTP packets into renumbered copies for a recording server and checks the
// datagrams left in the queue. Each side of the call has its own stream state, with its own SSRC,
// numbering and optional SRTP keys, while both sides share one queue. Most of the work is checked
// by calling recording_copy_forward() directly and parsing the queued bytes back; the last test
// sends through a real session instead. A stream needs a destination before it makes copies.
const SocketAddress kServer = *SocketAddress::parse("203.0.113.5:7000");

RecordingCopy copies_to_server() {
  RecordingCopy copies;
  for (uint8_t side = 0; side < 2; ++side) {
    session::CopyStream& c = copies.streams[side];
    c.destination = kServer;
    c.payload_type = 0;
    c.copy_payload_type = 0;
    // Side 0 gets 0xC0FFEE00 and side 1 gets 0xC0FFEE01, so a copy's SSRC shows which stream wrote
    // it.
    c.ssrc = 0xC0FFEE00u + side;
    c.base_sequence = 500;
    c.base_timestamp = 70000;
  }
  return copies;
}

// The default payload type 0 is the one copies_to_server() accepts, so a plain call gives a packet
// that is copied.
rtp::RtpHeader call_packet(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, ByteSpan payload,
                           uint8_t payload_type = 0, bool marker = false) {
  rtp::RtpHeader h;
  h.ssrc = ssrc;
  h.sequence = sequence;
  h.timestamp = timestamp;
  h.payload = payload;
  h.payload_type = payload_type;
  h.marker = marker;
  return h;
}

rtp::RtpHeader parsed_copy_header(const session::CopyDatagram& d) { return *rtp::parse_rtp_header(d.bytes); }

TEST(RecordingCopy, PacketsGoOutRewrittenAndANewSourceContinuesTheCopy) {
  RecordingCopy copies = copies_to_server();
  const Bytes payload(160, 0x55);
  // The first packet fixes the offsets: 100 becomes 500 and 1000 becomes 70000. The next, 101 and
  // 1160, then becomes 501 and 70160.
  recording_copy_forward(copies, 1, call_packet(0xAAAA, 100, 1000, payload, 0, true));
  recording_copy_forward(copies, 1, call_packet(0xAAAA, 101, 1160, payload));
  recording_copy_forward(copies, 1, call_packet(0xAAAA, 99, 840, payload));  // late
  // A new SSRC has unrelated numbers, so the copy goes on from its highest packet, 501 and 70160,
  // by one each to 502 and 70161. The late 499 before it must not pull this back.
  recording_copy_forward(copies, 1, call_packet(0xBBBB, 9000, 4242, payload));
  recording_copy_forward(copies, 1, call_packet(0xBBBB, 9001, 4402, payload, 8));  // another type
  recording_copy_forward(copies, 0, call_packet(0xAAAA, 7, 7, payload));  // this side runs its own copy
  // Six packets went in; the one of type 8 does not match the stream's payload type and leaves
  // neither a copy nor a gap.
  ASSERT_EQ(copies.queue.size(), 5u);
  struct Expect {
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
    uint8_t leg;
  };
  const std::vector<Expect> expected{
      {500, 70000, true, 1}, {501, 70160, false, 1}, {499, 69840, false, 1}, {502, 70161, false, 1}, {500, 70000, false, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto h = parsed_copy_header(copies.queue[i]);
    EXPECT_EQ(h.sequence, expected[i].sequence);
    EXPECT_EQ(h.timestamp, expected[i].timestamp);
    // The marker is carried over from the call's packet; a change of source does not set it.
    EXPECT_EQ(h.marker, expected[i].marker);
    EXPECT_EQ(copies.queue[i].leg, expected[i].leg);
    EXPECT_EQ(h.ssrc, 0xC0FFEE00u + expected[i].leg);
    EXPECT_EQ(copies.queue[i].destination, kServer);
    EXPECT_TRUE(std::equal(h.payload.begin(), h.payload.end(), payload.begin(), payload.end()));
  }
}

TEST(RecordingCopy, TheQueueKeepsTheNewestHundred) {
  RecordingCopy copies = copies_to_server();
  // Both sides share the queue, so copies from side 1 would otherwise push out side 0's and spoil
  // the count.
  copies.streams[1].destination.reset();  // that copy does not run
  const Bytes payload(20, 1);
  for (uint16_t i = 0; i < 150; ++i) {
    recording_copy_forward(copies, 0, call_packet(1, i, 160u * i, payload));
    recording_copy_forward(copies, 1, call_packet(1, i, 160u * i, payload));
  }
  ASSERT_EQ(copies.queue.size(), 100u);
  // The 150 copies are numbered 500 to 649; dropping the oldest 50 leaves 550 at the front and 649
  // at the back.
  EXPECT_EQ(parsed_copy_header(copies.queue.front()).sequence, 550);
  EXPECT_EQ(parsed_copy_header(copies.queue.back()).sequence, 649);
}

TEST(RecordingCopy, AKeyedCopyIsProtectedWithItsOwnKeys) {
  RecordingCopy copies = copies_to_server();
  std::array<uint8_t, 16> key{1, 2, 3};
  std::array<uint8_t, 14> salt{4, 5, 6};
  copies.streams[0].srtp.emplace(rtp::SrtpParams{}, rtp::SrtpMasterKey::make(key, salt));
  const Bytes payload(160, 0x55);
  recording_copy_forward(copies, 0, call_packet(1, 1, 1, payload));
  ASSERT_EQ(copies.queue.size(), 1u);
  // 12 bytes of header, 160 of payload and 10 of tag make 182.
  EXPECT_EQ(copies.queue[0].bytes.size(), 12 + 160 + 10u) << "an 80-bit tag";
  // SRTP leaves the RTP header in the clear, so the protected copy still parses; its payload here
  // is ciphertext followed by the tag.
  const auto h = parsed_copy_header(copies.queue[0]);
  EXPECT_NE(h.payload[0], 0x55) << "encrypted";
}

// Runs the copy inside a live session, where the send pipeline feeds it.
class RecordedCallTest : public PipelineTest {};

// Audio packets of the call's codec go to the copy of the sent side; events do not.
TEST_F(RecordedCallTest, EverySentAudioPacketIsCopied) {
  session::MediaSession& s = start("0 101", "a=rtpmap:101 telephone-event/8000\r\n");
  s.taps.recording_copy = copies_to_server();
  // The digit is queued before any capture, so the eight packets below are a mix of its events and
  // ordinary audio.
  ASSERT_EQ(session::call_send_dtmf_body(s, "1", Duration::from_millis(40)), 1u);
  size_t sent = 0;
  for (int i = 0; i < 8; ++i) sent += capture_silence() ? 1 : 0;
  EXPECT_EQ(sent, 8u);
  ASSERT_EQ(s.taps.recording_copy->queue.size(), 8u - 4u) << "telephone events are not the codec's";
  const auto h = parsed_copy_header(s.taps.recording_copy->queue.front());
  // The copy starts at its base with the first packet it accepts, whatever number the call gave
  // that packet.
  EXPECT_EQ(h.sequence, 500);
  EXPECT_EQ(h.payload.size(), 160u);
  EXPECT_EQ(h.payload[0], 0xFF) << "mu-law silence";
}

}  // namespace
}  // namespace tovrek::engine::testing
