// Packets of both sending modes, written to a pcap, are read back by tshark:
// RFC 2198 headers as we wrote them, T.140 text inside, nothing malformed.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-rtp/text/text_stream.hpp"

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

struct Captured {
  Bytes rtp;
  uint64_t at_ms = 0;
  uint16_t port = 0;  // destination port: one per stream
};

// Ethernet, IPv4 10.0.0.1:4000 -> 10.0.0.2:port, UDP without checksum.
std::string pcap_of(const std::vector<Captured>& packets) {
  std::string out;
  put_le32(out, 0xa1b2c3d4);
  put_le16(out, 2);
  put_le16(out, 4);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 65535);
  put_le32(out, 1);
  for (const auto& p : packets) {
    std::string frame(12, '\0');
    put_be16(frame, 0x0800);
    const auto udp_len = static_cast<uint16_t>(8 + p.rtp.size());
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
    const auto checksum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<char>(checksum >> 8);
    ip[11] = static_cast<char>(checksum);
    frame += ip;
    put_be16(frame, 4000);
    put_be16(frame, p.port);
    put_be16(frame, udp_len);
    put_be16(frame, 0);
    frame.append(reinterpret_cast<const char*>(p.rtp.data()), p.rtp.size());
    const uint64_t us = 1'000'000 + p.at_ms * 1000;
    put_le32(out, static_cast<uint32_t>(us / 1'000'000));
    put_le32(out, static_cast<uint32_t>(us % 1'000'000));
    put_le32(out, static_cast<uint32_t>(frame.size()));
    put_le32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
  }
  return out;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

void sent_by(TextStream& stream, uint16_t port, std::vector<std::string> texts, std::vector<Captured>& out) {
  uint64_t t = 0;
  size_t next = 0;
  for (; t < 10'000; t += 100) {
    if (next < texts.size() && t % 300 == 0) {
      ASSERT_TRUE(stream.queue(texts[next++]));
    }
    if (auto p = stream.poll_transmit(Duration::from_millis(t)))
      out.push_back(Captured{TextStream::write_packet(*p), t, port});
  }
}

TEST(TextTshark, RedundantAndPlainPacketsDissectCleanly) {
  auto tshark = find_on_path("tshark");
  if (!tshark) GTEST_SKIP() << "tshark is not installed";

  std::vector<Captured> packets;
  TextSettings red = TextSettings::for_call(false, 0, true, 100, 98);
  auto red_stream = TextStream::create(red, 0x11111111, 4000, 90000);
  ASSERT_TRUE(red_stream);
  sent_by(*red_stream, 5004, {"Hello, ", "world\r\n", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"}, packets);
  TextSettings plain = TextSettings::for_call(true, 10, false, 0, 96);
  auto plain_stream = TextStream::create(plain, 0x22222222, 65534, 0xFFFFFF00);
  ASSERT_TRUE(plain_stream);
  sent_by(*plain_stream, 5006, {"plain text over several packets"}, packets);
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Captured& a, const Captured& b) { return a.at_ms < b.at_ms; });
  const size_t red_count = 5;  // three with text, two repeating it
  ASSERT_EQ(packets.size(), red_count + 11);

  const std::string pcap_path = ::testing::TempDir() + "tovrek_rtp_text_" + std::to_string(::getpid()) + ".pcap";
  {
    std::ofstream file(pcap_path, std::ios::binary);
    file << pcap_of(packets);
  }
  // T.140 has a dissector from Wireshark 4.2; before it the blocks are shown as text data.
  const bool has_t140 = run(*tshark + " -G protocols 2>/dev/null | cut -f3 | grep -x t140").find("t140") !=
                        std::string::npos;
  const std::string inner = has_t140 ? "t140" : "data -o data.show_as_text:TRUE";
  const std::string base = *tshark + " -r " + pcap_path + " -d udp.port==5004,rtp -d udp.port==5006,rtp" +
                           " -d rtp.pt==100,rtp_rfc2198 -d rtp.pt==96," + inner + " -d rtp.pt==98," + inner;
  const std::string verbose = run(base + " -V 2>&1");
  const std::string expert = run(base + " -q -z expert,warn 2>&1");
  const std::string red_fields =
      run(base + " -Y 'udp.dstport==5004' -T fields -e rtp.seq -e rtp.marker"
                 " -e rtp.follow -e rtp.timestamp-offset -e rtp.block-length 2>/dev/null");
  const std::string plain_fields =
      run(base + " -Y 'udp.dstport==5006' -T fields -e rtp.seq -e rtp.p_type -e rtp.marker 2>/dev/null");
  const std::string plain_text = has_t140 ? std::string()
                                          : run(base + " -Y 'udp.dstport==5006' -T fields -e data.text 2>/dev/null");
  std::remove(pcap_path.c_str());

  ASSERT_NE(verbose.find("Real-Time Transport Protocol"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("RFC 2198"), std::string::npos);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Exception"), std::string::npos);
  EXPECT_EQ(expert.find("Warning"), std::string::npos) << expert;
  EXPECT_EQ(expert.find("Error"), std::string::npos) << expert;
  // The text is visible to the inner dissector.
  EXPECT_NE(verbose.find("Hello, "), std::string::npos);
  if (has_t140) {
    EXPECT_NE(verbose.find("pla"), std::string::npos);
  }

  // Headers as written: follow bits, offsets of 300 ms steps, block lengths.
  const std::vector<std::string> red_lines = lines_of(red_fields);
  ASSERT_EQ(red_lines.size(), red_count) << red_fields;
  EXPECT_EQ(red_lines[0], "4000\t1\t0\t\t");
  EXPECT_EQ(red_lines[1], "4001\t0\t1,0\t300\t10");
  EXPECT_EQ(red_lines[2], "4002\t0\t1,1,0\t600,300\t10,8");
  EXPECT_EQ(red_lines[4], "4004\t0\t1,1,0\t600,300\t9,0");

  const std::vector<std::string> plain_lines = lines_of(plain_fields);
  ASSERT_EQ(plain_lines.size(), 11u) << plain_fields;
  EXPECT_EQ(plain_lines[0], "65534\t96\t1");
  EXPECT_EQ(plain_lines[2], "0\t96\t0");
  if (!has_t140) {
    const std::vector<std::string> texts = lines_of(plain_text);
    ASSERT_EQ(texts.size(), 11u) << plain_text;
    // The data dissector shows bytes outside ASCII one by one as U+FFFD.
    EXPECT_TRUE(texts[0].ends_with("pla")) << texts[0];
    EXPECT_EQ(texts[3], "t o");
    EXPECT_EQ(texts[10], "s");
  }
}

}  // namespace
}  // namespace tovrek::rtp
