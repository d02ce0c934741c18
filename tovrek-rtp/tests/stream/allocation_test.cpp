// Counts every operator new of the test program to show that the packet
// paths allocate nothing once the slots' payload storage has grown.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "testing/allocations.hpp"

#include "tovrek-rtp/stream/rtp_stream.hpp"

namespace tovrek::rtp {
namespace {

RtpStreamConfig allocation_config() {
  RtpStreamConfig c;
  c.remote = *SocketAddress::parse("192.0.2.1:4000");
  c.payload_types = PayloadTypeSet::of({0});
  c.cname = "alloc@example";
  c.local_ssrc = 7;
  c.clock_rate = 8000;
  c.playout = call_playout_config(160);
  return c;
}

SrtpSession allocation_session(uint8_t a, uint8_t b) {
  std::array<uint8_t, 16> k1{}, k2{};
  std::array<uint8_t, 14> s1{}, s2{};
  k1.fill(a);
  s1.fill(a);
  k2.fill(b);
  s2.fill(b);
  return SrtpSession(SrtpParams{}, SrtpMasterKey::make(k1, s1), SrtpParams{}, SrtpMasterKey::make(k2, s2));
}

// Sends `count` packets from `sender` to `receiver`, one pop per packet, with
// a little jitter, a loss every 37 packets and a duplicate every 53.
void run(RtpStream& sender, RtpStream& receiver, uint32_t first, uint32_t count, uint64_t& accepted) {
  std::array<uint8_t, 160> payload{};
  std::array<uint8_t, 256> wire{};
  const SocketAddress from = allocation_config().remote;
  for (uint32_t i = first; i < first + count; ++i) {
    payload[0] = static_cast<uint8_t>(i);
    auto n = sender.write_media_packet(payload, 160, wire);
    ASSERT_TRUE(n);
    if (i % 37 == 36) continue;
    Instant at = Instant::from_millis(uint64_t{i} * 20 + (i * 7) % 11);
    auto copy = wire;
    auto outcome = receiver.receive_rtp(std::span(copy).first(*n), from, at);
    if (outcome.kind == RtpReceiveOutcome::Kind::Accepted) ++accepted;
    receiver.playout_pop(false);
  }
}

TEST(RtpStreamAllocation, PlainPacketPathAllocatesNothing) {
  RtpStream sender = RtpStream::new_plain(allocation_config(), 0.5);
  RtpStream receiver = RtpStream::new_plain(allocation_config(), 0.5);
  uint64_t accepted = 0;
  run(sender, receiver, 0, 400, accepted);  // every slot has grown
  uint64_t before = tovrek::testing::allocation_count();
  run(sender, receiver, 400, 5000, accepted);
  EXPECT_EQ(tovrek::testing::allocation_count() - before, 0u);
  EXPECT_GT(accepted, 4500u);
}

TEST(RtpStreamAllocation, KeyedPacketPathAllocatesNothing) {
  RtpStream sender = RtpStream::new_keyed(allocation_config(), allocation_session(1, 2), 0.5);
  RtpStream receiver = RtpStream::new_keyed(allocation_config(), allocation_session(2, 1), 0.5);
  uint64_t accepted = 0;
  run(sender, receiver, 0, 400, accepted);
  uint64_t before = tovrek::testing::allocation_count();
  run(sender, receiver, 400, 2000, accepted);
  EXPECT_EQ(tovrek::testing::allocation_count() - before, 0u);
  EXPECT_GT(accepted, 1800u);
}

}  // namespace
}  // namespace tovrek::rtp
