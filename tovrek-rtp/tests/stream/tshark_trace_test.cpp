// A packet trace with set arrival times goes through the stream and, written
// as a pcap, through tshark's RTP stream analysis; loss and jitter must agree.
#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"

#include "tovrek-rtp/stream/rtp_stream.hpp"

namespace tovrek::rtp {
namespace {

struct TracePacket {
  std::vector<uint8_t> rtp;
  uint64_t arrival_us = 0;
};

// Each as UDP 10.0.0.1:4000 -> 10.0.0.2:5004.
tovrek::testing::PcapWriter capture_of(const std::vector<TracePacket>& trace) {
  tovrek::testing::PcapWriter capture;
  for (const auto& p : trace)
    capture.udp(*SocketAddress::parse("10.0.0.1:4000"), *SocketAddress::parse("10.0.0.2:5004"), p.rtp, p.arrival_us);
  return capture;
}

std::vector<TracePacket> make_trace() {
  std::vector<TracePacket> trace;
  uint32_t lcg = 12345;
  const uint16_t first_seq = 65400;  // wraps inside the trace
  const uint32_t first_ts = 0xFFFF0000;
  for (uint32_t i = 0; i < 400; ++i) {
    lcg = lcg * 1103515245u + 12345u;
    if (i == 50 || i == 51 || i == 120 || i == 300) continue;  // lost
    uint64_t spread_us = (lcg >> 8) % 15000;                       // 0 to 15 ms late
    if (i >= 200 && i < 260) spread_us = (lcg >> 8) % 40000;      // a rougher stretch
    std::vector<uint8_t> rtp(12 + 160, 0xFF);
    rtp[0] = 0x80;
    rtp[1] = 0;
    store_be16(rtp.data() + 2, static_cast<uint16_t>(first_seq + i));
    store_be32(rtp.data() + 4, first_ts + 160 * i);
    store_be32(rtp.data() + 8, 0x11223344);
    trace.push_back({std::move(rtp), 1'000'000 + uint64_t{i} * 20'000 + spread_us});
  }
  // Arrival order is what the network delivered.
  std::stable_sort(trace.begin(), trace.end(),
                   [](const TracePacket& a, const TracePacket& b) { return a.arrival_us < b.arrival_us; });
  return trace;
}

struct TsharkStream {
  uint64_t packets = 0;
  int64_t lost = 0;
  double mean_jitter_ms = 0;
  double max_jitter_ms = 0;
};

std::optional<TsharkStream> tshark_streams(const tovrek::testing::PcapWriter& capture) {
  tovrek::testing::Tshark tshark;
  auto run = tshark.read(capture, {"-q", "-d", "udp.port==5004,rtp", "-z", "rtp,streams"});
  std::stringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("0x11223344") == std::string::npos) continue;
    // start end src port dst port ssrc payload pkts lost (pct) min mean max minj meanj maxj ...
    std::stringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    if (f.size() < 17) return std::nullopt;
    TsharkStream s;
    s.packets = std::stoull(f[8]);
    s.lost = std::stoll(f[9]);
    s.mean_jitter_ms = std::stod(f[15]);
    s.max_jitter_ms = std::stod(f[16]);
    return s;
  }
  return std::nullopt;
}

TEST(RtpStreamTrace, LossAndJitterAgreeWithTshark) {
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";

  std::vector<TracePacket> trace = make_trace();
  auto theirs = tshark_streams(capture_of(trace));
  ASSERT_TRUE(theirs) << "tshark gave no RTP stream";

  RtpStreamConfig c;
  c.remote = *SocketAddress::parse("10.0.0.1:4000");
  c.payload_types = PayloadTypeSet::of({0});
  c.cname = "trace@example";
  c.clock_rate = 8000;
  c.playout = call_playout_config(160);
  RtpStream stream = RtpStream::new_plain(c, 0.5);
  const SocketAddress from = c.remote;
  double jitter_sum = 0;
  double jitter_max = 0;
  uint64_t seen = 0;
  for (auto& p : trace) {
    auto outcome = stream.receive_rtp(p.rtp, from, Instant::from_parts(0, 0) + Duration::from_micros(p.arrival_us));
    ASSERT_NE(outcome.kind, RtpReceiveOutcome::Kind::SequenceJump);
    double jitter_ms = stream.receive_statistics().jitter / 16.0 / 8.0;
    jitter_sum += jitter_ms;
    jitter_max = std::max(jitter_max, jitter_ms);
    ++seen;
  }
  const SourceState& src = stream.source();
  // The first packet waited out probation, so count it as tshark does.
  int64_t ours_lost = static_cast<int64_t>(src.expected()) - static_cast<int64_t>(src.received);
  EXPECT_EQ(theirs->packets, trace.size());
  EXPECT_EQ(ours_lost, theirs->lost);
  EXPECT_EQ(ours_lost, 4);
  EXPECT_EQ(src.cycles, 1u);
  // tshark keeps the jitter in floating point from the first packet; ours is
  // RFC 3550's integer form in 1/8 ms units, starting at the second packet.
  EXPECT_NEAR(jitter_max, theirs->max_jitter_ms, 0.3);
  EXPECT_NEAR(jitter_sum / static_cast<double>(seen), theirs->mean_jitter_ms, 0.3);
  EXPECT_GT(theirs->max_jitter_ms, 3.0);
}

}  // namespace
}  // namespace tovrek::rtp
