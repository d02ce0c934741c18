#include "tovrek-rtp/stream/rtp_stream.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tovrek::rtp {
namespace {

using RK = RtpReceiveOutcome::Kind;
using WK = RtpWriteError::Kind;

const SocketAddress kRemote = *SocketAddress::parse("192.0.2.10:4000");
const SocketAddress kOther = *SocketAddress::parse("198.51.100.7:5000");
const SocketAddress kNew = *SocketAddress::parse("203.0.113.5:6000");

RtpStreamConfig stream_config() {
  RtpStreamConfig c;
  c.remote = kRemote;
  c.payload_types = PayloadTypeSet::of({0, 101});
  c.cname = "abcdefgh@example";
  c.rtcp_bandwidth = 0;
  c.local_ssrc = 0x01020304;
  c.clock_rate = 8000;
  c.initial_timestamp = 1000;
  c.initial_sequence = 65000;
  c.playout = call_playout_config(160);
  c.marker_enabled = true;
  c.payload_type = 0;
  return c;
}

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t ssrc = 0xAABBCCDD, uint8_t pt = 0, size_t payload = 160) {
  std::vector<uint8_t> p(12 + payload, 0xD5);
  p[0] = 0x80;
  p[1] = pt;
  store_be16(p.data() + 2, seq);
  store_be32(p.data() + 4, ts);
  store_be32(p.data() + 8, ssrc);
  return p;
}

Instant at_ts(uint32_t ts) { return Instant::from_parts(0, 0) + Duration::from_micros(uint64_t{ts} * 125); }

struct Receiver {
  RtpStream stream = RtpStream::new_plain(stream_config(), 0.5);
  RK receive(uint16_t seq, uint32_t ts, const SocketAddress& from = kRemote, uint32_t ssrc = 0xAABBCCDD) {
    auto p = rtp(seq, ts, ssrc);
    return stream.receive_rtp(p, from, at_ts(ts)).kind;
  }
};

TEST(RtpStreamReceive, FirstPacketIsOnProbationAndTheNextInSequenceIsAccepted) {
  Receiver r;
  EXPECT_EQ(r.receive(100, 0), RK::Probation);
  EXPECT_EQ(r.receive(101, 160), RK::Accepted);
  EXPECT_EQ(r.stream.source().received, 1u);
  EXPECT_EQ(r.stream.source().base_seq, 101);
  EXPECT_EQ(r.stream.source().ssrc, 0xAABBCCDDu);
  EXPECT_EQ(r.stream.remote_rtp(), kRemote);
  EXPECT_EQ(r.stream.rtcp().members, 2u);
  EXPECT_EQ(r.stream.rtcp().senders, 1u);

  Receiver out_of_order;
  EXPECT_EQ(out_of_order.receive(100, 0), RK::Probation);
  EXPECT_EQ(out_of_order.receive(105, 800), RK::Probation);
  EXPECT_EQ(out_of_order.receive(106, 960), RK::Accepted);
}

TEST(RtpStreamReceive, JumpIsRefusedUntilTheNextPacketConfirmsIt) {
  Receiver r;
  r.receive(10, 0);
  r.receive(11, 160);
  EXPECT_EQ(r.receive(3011, 320), RK::SequenceJump);
  EXPECT_EQ(r.stream.source().bad_seq, 3012);
  EXPECT_EQ(r.receive(3012, 480), RK::Accepted);
  EXPECT_EQ(r.stream.source().received, 1u);
  EXPECT_EQ(r.stream.source().base_seq, 3012);
}

TEST(RtpStreamReceive, WrapCountsACycleAndMisorderLimitsHold) {
  Receiver r;
  r.receive(65534, 0);
  r.receive(65535, 160);
  EXPECT_EQ(r.receive(0, 320), RK::Accepted);
  EXPECT_EQ(r.stream.source().cycles, 1u);
  EXPECT_EQ(r.stream.source().max_seq, 0);
  EXPECT_EQ(r.stream.source().extended_max(), 65536u);

  Receiver m;
  m.receive(1000, 0);
  m.receive(1001, 160);
  m.receive(1200, 200 * 160);
  uint64_t before = m.stream.source().received;
  EXPECT_NE(m.receive(1101, 101 * 160), RK::SequenceJump);  // 99 behind
  EXPECT_EQ(m.stream.source().received, before + 1);
  EXPECT_EQ(m.receive(1100, 100 * 160), RK::SequenceJump);  // 100 behind
}

TEST(RtpStreamReceive, PayloadTypeOutsideTheSetAndMalformedHeaders) {
  Receiver r;
  auto p = rtp(1, 0, 0xAABBCCDD, 8);
  auto outcome = r.stream.receive_rtp(p, kRemote, at_ts(0));
  EXPECT_EQ(outcome.kind, RK::PayloadType);
  EXPECT_EQ(outcome.value, 8u);
  std::vector<uint8_t> shortp(5, 0x80);
  outcome = r.stream.receive_rtp(shortp, kRemote, at_ts(0));
  EXPECT_EQ(outcome.kind, RK::Malformed);
  EXPECT_EQ(outcome.header.kind, RtpHeaderError::Kind::TooShort);
  // Neither latched the address.
  EXPECT_FALSE(r.stream.remote_rtp());
}

TEST(RtpStreamReceive, ForeignSsrcIsAdoptedOnItsThirdConsecutivePacket) {
  Receiver r;
  r.receive(1, 0);
  r.receive(2, 160);
  EXPECT_EQ(r.receive(500, 320, kRemote, 0x55), RK::ForeignSsrc);
  EXPECT_EQ(r.receive(501, 480, kRemote, 0x55), RK::ForeignSsrc);
  EXPECT_EQ(r.receive(502, 640, kRemote, 0x55), RK::Probation);
  EXPECT_EQ(r.stream.source().ssrc, 0x55u);
  EXPECT_EQ(r.receive(503, 800, kRemote, 0x55), RK::Accepted);
  // The old source is foreign now; a packet from another address is refused outright.
  EXPECT_EQ(r.receive(3, 960, kRemote), RK::ForeignSsrc);
  EXPECT_EQ(r.receive(504, 960, kOther, 0x55), RK::WrongSource);
}

TEST(RtpStreamReceive, BrokenRunRestartsTheSwitchCandidate) {
  Receiver r;
  r.receive(1, 0);
  r.receive(2, 160);
  EXPECT_EQ(r.receive(500, 320, kRemote, 0x55), RK::ForeignSsrc);
  EXPECT_EQ(r.receive(600, 480, kRemote, 0x55), RK::ForeignSsrc);  // not 501
  EXPECT_EQ(r.receive(601, 640, kRemote, 0x55), RK::ForeignSsrc);
  EXPECT_EQ(r.receive(3, 480), RK::Accepted);  // the locked source clears the candidate
  EXPECT_FALSE(r.stream.source().candidate);
}

TEST(RtpStreamAddress, OldAddressLatchesBackOnlyOnItsTwentyFifthPacket) {
  Receiver r;
  r.receive(1, 0);
  r.receive(2, 160);
  r.stream.set_remote_address(kNew);
  EXPECT_EQ(r.stream.previous_remote(), kRemote);
  EXPECT_FALSE(r.stream.remote_rtp());
  for (uint16_t i = 0; i < 24; ++i) {
    EXPECT_EQ(r.receive(3 + i, 320 + i * 160u), RK::Accepted) << i;
    EXPECT_FALSE(r.stream.remote_rtp());
  }
  EXPECT_EQ(r.receive(27, 320 + 24 * 160u), RK::Accepted);
  EXPECT_EQ(r.stream.remote_rtp(), kRemote);
  EXPECT_FALSE(r.stream.previous_remote());

  Receiver other;
  other.receive(1, 0);
  other.receive(2, 160);
  other.stream.set_remote_address(kNew);
  EXPECT_EQ(other.receive(3, 320, kOther), RK::Accepted);
  EXPECT_EQ(other.stream.remote_rtp(), kOther);
}

TEST(RtpStreamAddress, LatchingAwayFromASourceLearntAtTheOldAddressResetsIt) {
  Receiver r;
  r.stream.set_remote_address(kNew);  // nothing latched: the configured address is the previous one
  EXPECT_EQ(r.receive(1, 0, kRemote, 0x77), RK::Probation);
  EXPECT_TRUE(r.stream.ssrc_from_previous());
  EXPECT_EQ(r.receive(50, 160, kNew, 0x99), RK::Probation);
  EXPECT_EQ(r.stream.source().ssrc, 0x99u);
  EXPECT_EQ(r.stream.remote_rtp(), kNew);
}

TEST(RtpStreamAddress, ReconfigureWithANewAddressResetsTheReceiveSide) {
  Receiver r;
  r.receive(1, 0);
  r.receive(2, 160);
  RtpStreamUpdate same{kRemote, PayloadTypeSet::of({0}), 8000, call_playout_config(160), true, 0};
  r.stream.reconfigure(same);
  EXPECT_EQ(r.stream.source().ssrc, 0xAABBCCDDu);
  EXPECT_EQ(r.stream.playout().counters().received, 1u);
  RtpStreamUpdate moved = same;
  moved.remote = kNew;
  r.stream.reconfigure(moved);
  EXPECT_FALSE(r.stream.source().ssrc);
  EXPECT_FALSE(r.stream.source().seq_initialised);
  EXPECT_EQ(r.stream.previous_remote(), kRemote);
  EXPECT_EQ(r.stream.playout().counters().received, 1u);  // counters survive
}

TEST(RtpStreamReceive, JitterStaysZeroOnTimeAndGrowsWithLateness) {
  Receiver r;
  for (uint16_t i = 0; i < 50; ++i) r.receive(i, i * 160u);
  EXPECT_EQ(r.stream.receive_statistics().jitter, 0u);
  auto p = rtp(50, 50 * 160);
  r.stream.receive_rtp(p, kRemote, at_ts(50 * 160 + 80));  // 10 ms late
  EXPECT_EQ(r.stream.receive_statistics().jitter, 80u);
}

TEST(RtpStreamReceive, AcceptedPacketsReachThePlayoutBuffer) {
  Receiver r;
  r.receive(1, 0);
  r.receive(2, 160);
  r.receive(3, 320);
  EXPECT_EQ(r.receive(3, 320), RK::Duplicate);
  auto frame = r.stream.playout_pop(false);
  ASSERT_EQ(frame.kind, PlayoutFrame::Kind::Packet);
  EXPECT_EQ(frame.packet.sequence, 2);
  EXPECT_EQ(r.stream.playout_statistics().received, 2u);
  EXPECT_EQ(r.receive(2, 160), RK::Late);
}

TEST(RtpStreamWrite, MediaPacketsCarryTheSendStateAndAdvanceIt) {
  RtpStream s = RtpStream::new_plain(stream_config(), 0.5);
  std::array<uint8_t, 200> payload{};
  std::array<uint8_t, 300> out{};
  auto n = s.write_media_packet(ByteSpan(payload.data(), 160), 160, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 172u);
  auto h = parse_rtp_header(ByteSpan(out.data(), *n));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->sequence, 65000);
  EXPECT_EQ(h->timestamp, 1000u);
  EXPECT_EQ(h->ssrc, 0x01020304u);
  n = s.write_media_packet(ByteSpan(payload.data(), 160), 160, out);
  h = parse_rtp_header(ByteSpan(out.data(), *n));
  EXPECT_FALSE(h->marker);
  EXPECT_EQ(h->timestamp, 1160u);
  EXPECT_EQ(s.send_state().packets_sent, 2u);
  EXPECT_EQ(s.send_state().octets_sent, 320u);
  EXPECT_TRUE(s.rtcp().we_sent);
  EXPECT_EQ(s.rtcp().senders, 1u);

  auto small = s.write_media_packet(ByteSpan(payload.data(), 160), 160, std::span(out).first(171));
  EXPECT_EQ(small.error(), (RtpWriteError{WK::BufferTooSmall, 172, 171, {}}));
  EXPECT_EQ(s.send_state().sequence, 65002);
}

SrtpSession stream_session(uint8_t local_fill, uint8_t remote_fill) {
  std::array<uint8_t, 16> k1{}, k2{};
  std::array<uint8_t, 14> s1{}, s2{};
  k1.fill(local_fill);
  s1.fill(local_fill);
  k2.fill(remote_fill);
  s2.fill(remote_fill);
  return SrtpSession(SrtpParams{}, SrtpMasterKey::make(k1, s1), SrtpParams{}, SrtpMasterKey::make(k2, s2));
}

TEST(RtpStreamWrite, KeyedPacketNeedsRoomForTheTag) {
  RtpStream s = RtpStream::new_keyed(stream_config(), stream_session(1, 2), 0.5);
  std::array<uint8_t, 100> payload{};
  std::array<uint8_t, 200> out{};
  auto small = s.write_media_packet(payload, 160, std::span(out).first(121));
  EXPECT_EQ(small.error(), (RtpWriteError{WK::BufferTooSmall, 122, 121, {}}));
  auto n = s.write_media_packet(payload, 160, std::span(out).first(122));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 122u);

  // The far end, keyed the other way round, takes it.
  RtpStreamConfig far = stream_config();
  far.remote = kRemote;
  RtpStream r = RtpStream::new_keyed(far, stream_session(2, 1), 0.5);
  std::vector<uint8_t> first(out.begin(), out.begin() + 122);
  EXPECT_EQ(r.receive_rtp(first, kRemote, at_ts(0)).kind, RK::Probation);
  n = s.write_media_packet(payload, 160, out);
  std::vector<uint8_t> second(out.begin(), out.begin() + *n);
  EXPECT_EQ(r.receive_rtp(second, kRemote, at_ts(160)).kind, RK::Accepted);
  second[20] ^= 1;
  EXPECT_EQ(r.receive_rtp(second, kRemote, at_ts(160)).kind, RK::Srtp);
}

TEST(RtpStreamWrite, EventPacketsMoveTheMediaTimestampAndMarkTheNextSpurt) {
  RtpStream s = RtpStream::new_plain(stream_config(), 0.5);
  std::array<uint8_t, 300> out{};
  std::array<uint8_t, 160> payload{};
  ASSERT_TRUE(s.write_media_packet(payload, 160, out));  // timestamp now 1160
  EventPacket loud{1160, 800, 5, 64, false, true};
  EXPECT_EQ(s.write_event_packet(loud, 101, out).error(), (RtpWriteError{WK::Volume, 64, 0, {}}));
  EventPacket end{1160, 800, 5, 10, true, false};
  auto n = s.write_event_packet(end, 101, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u);
  auto h = parse_rtp_header(ByteSpan(out.data(), *n));
  EXPECT_EQ(h->payload_type, 101);
  EXPECT_EQ(h->timestamp, 1160u);
  EXPECT_EQ(h->sequence, 65001);
  EXPECT_EQ(std::vector<uint8_t>(h->payload.begin(), h->payload.end()), (std::vector<uint8_t>{5, 0x8A, 0x03, 0x20}));
  EXPECT_EQ(s.send_state().timestamp, 1960u);

  std::array<uint8_t, 300> media{};
  n = s.write_media_packet(payload, 160, media);
  h = parse_rtp_header(ByteSpan(media.data(), *n));
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->timestamp, 1960u);
  EXPECT_EQ(h->sequence, 65002);
}

TEST(RtpStreamKeys, AwaitingKeysRefusesUntilInstalledAndInstallsOnce) {
  RtpStream s = RtpStream::new_awaiting_keys(stream_config(), SrtpParams{}, 0.5);
  std::array<uint8_t, 300> out{};
  std::array<uint8_t, 160> payload{};
  EXPECT_EQ(s.write_media_packet(payload, 160, out).error().kind, WK::NotKeyed);
  EXPECT_EQ(s.write_event_packet(EventPacket{}, 101, out).error().kind, WK::NotKeyed);
  auto p = rtp(1, 0);
  EXPECT_EQ(s.receive_rtp(p, kRemote, at_ts(0)).kind, RK::NotKeyed);
  EXPECT_TRUE(s.install_srtp(stream_session(1, 2)));
  EXPECT_TRUE(std::holds_alternative<SrtpSession>(s.srtp()));
  EXPECT_FALSE(s.install_srtp(stream_session(3, 4)));
  EXPECT_TRUE(s.write_media_packet(payload, 160, out));

  RtpStream plain = RtpStream::new_plain(stream_config(), 0.5);
  EXPECT_FALSE(plain.install_srtp(stream_session(1, 2)));
  EXPECT_TRUE(std::holds_alternative<SrtpPlain>(plain.srtp()));
}

TEST(RtpStreamRtcp, FirstIntervalIsRandomisedAfterTheBaseInstant) {
  RtpStreamConfig c = stream_config();
  RtpStream s = RtpStream::new_plain(c, 0.5);
  // 2.5 s x (0.5 + 0.5) / 1.218281828459045
  EXPECT_EQ(s.rtcp().tn.since_origin().as_micros(), 2052070u);
  EXPECT_EQ(s.rtcp().members, 1u);
  EXPECT_EQ(s.rtcp().pmembers, 1u);
  EXPECT_TRUE(s.rtcp().initial);
  // RR (8) + SDES header and SSRC (8) + CNAME item of 16 bytes padded (20).
  EXPECT_EQ(s.rtcp().avg_rtcp_size, 36.0);
  c.rtcp_bandwidth = 10;  // 36 / 7.5 = 4.8 s
  RtpStream slow = RtpStream::new_plain(c, 0.0);
  EXPECT_EQ(slow.rtcp().tn.since_origin().as_millis(), 1969u);  // 4.8 x 0.5 / 1.2183
}

}  // namespace
}  // namespace tovrek::rtp
