// A packet trace with set arrival times goes through the stream and, written
// as a pcap, through tshark's RTP stream analysis; loss and jitter must agree.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-rtp/stream/rtp_stream.hpp"

namespace tovrek::rtp {
namespace {

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct TracePacket {
  std::vector<uint8_t> rtp;
  uint64_t arrival_us = 0;
};

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_be16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Ethernet, IPv4 10.0.0.1:4000 -> 10.0.0.2:5004, UDP (no checksum).
std::string pcap_of(const std::vector<TracePacket>& trace) {
  std::string out;
  put_le32(out, 0xa1b2c3d4);
  put_le16(out, 2);
  put_le16(out, 4);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 65535);
  put_le32(out, 1);
  for (const auto& p : trace) {
    std::string frame(12, '\0');
    put_be16(frame, 0x0800);
    uint16_t udp_len = static_cast<uint16_t>(8 + p.rtp.size());
    std::string ip;
    ip.push_back(0x45);
    ip.push_back(0);
    put_be16(ip, static_cast<uint16_t>(20 + udp_len));
    put_be16(ip, 0);
    put_be16(ip, 0);
    ip.push_back(64);
    ip.push_back(17);
    put_be16(ip, 0);
    ip += std::string{10, 0, 0, 1};
    ip += std::string{10, 0, 0, 2};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
      sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t checksum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<char>(checksum >> 8);
    ip[11] = static_cast<char>(checksum);
    frame += ip;
    put_be16(frame, 4000);
    put_be16(frame, 5004);
    put_be16(frame, udp_len);
    put_be16(frame, 0);
    frame.append(reinterpret_cast<const char*>(p.rtp.data()), p.rtp.size());
    put_le32(out, static_cast<uint32_t>(p.arrival_us / 1'000'000));
    put_le32(out, static_cast<uint32_t>(p.arrival_us % 1'000'000));
    put_le32(out, static_cast<uint32_t>(frame.size()));
    put_le32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
  }
  return out;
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

std::optional<TsharkStream> tshark_streams(const std::string& tshark, const std::string& pcap_path) {
  std::string command = tshark + " -r " + pcap_path + " -q -d udp.port==5004,rtp -z rtp,streams 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  std::stringstream lines(output);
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
  auto tshark = find_on_path("tshark");
  if (!tshark) GTEST_SKIP() << "tshark is not installed";

  std::vector<TracePacket> trace = make_trace();
  std::string pcap_path = ::testing::TempDir() + "tovrek_rtp_trace_" + std::to_string(::getpid()) + ".pcap";
  {
    std::ofstream file(pcap_path, std::ios::binary);
    file << pcap_of(trace);
  }
  auto theirs = tshark_streams(*tshark, pcap_path);
  std::remove(pcap_path.c_str());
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
