// Packets of both sending modes, written to a pcap, are read back by tshark:
// RFC 2198 headers as we wrote them, T.140 text inside, nothing malformed.
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "tovrek-rtp/text/text_stream.hpp"

namespace tovrek::rtp {
namespace {

struct Captured {
  Bytes rtp;
  // Doubles as the polling time and the key that later merges both streams.
  uint64_t at_ms = 0;
  uint16_t port = 0;  // destination port: one per stream
};

// Each as UDP 10.0.0.1:4000 -> 10.0.0.2:port.
tovrek::testing::PcapWriter capture_of(const std::vector<Captured>& packets) {
  tovrek::testing::PcapWriter capture;
  // Capture times are in microseconds and start at one second: a packet at 300 ms is stamped
  // 1,300,000.
  for (const auto& p : packets)
    capture.udp(*SocketAddress::parse("10.0.0.1:4000"), SocketAddress(IpAddress::v4({10, 0, 0, 2}), p.port), p.rtp,
                1'000'000 + p.at_ms * 1000);
  return capture;
}

// Empty lines are dropped, but a line holding just tabs stays, so a packet with blank fields still
// counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Drives the stream on a simulated clock in 100 ms steps, queuing one text every 300 ms until they
// run out. Queuing comes before polling, so a text can leave in the same step. Ten seconds leave
// room for the slow stream and for trailing repeats.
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
  if (!tovrek::testing::Tshark::available()) GTEST_SKIP() << "tshark is not installed";

  std::vector<Captured> packets;
  TextSettings red = TextSettings::for_call(false, 0, true, 100, 98);
  auto red_stream = TextStream::create(red, 0x11111111, 4000, 90000);
  ASSERT_TRUE(red_stream);
  sent_by(*red_stream, 5004, {"Hello, ", "world\r\n", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"}, packets);
  // 10 characters per second give 3 per 300 ms interval, so the 31 characters below need 11
  // packets.
  TextSettings plain = TextSettings::for_call(true, 10, false, 0, 96);
  // Both counters start near their end: the sequence wraps at the third packet, and the timestamp
  // wraps after 256 ms, before the second.
  auto plain_stream = TextStream::create(plain, 0x22222222, 65534, 0xFFFFFF00);
  ASSERT_TRUE(plain_stream);
  sent_by(*plain_stream, 5006, {"plain text over several packets"}, packets);
  // The streams were produced one after the other, and the capture needs them in time order. The
  // stable sort keeps the redundant stream first where times are equal.
  std::stable_sort(packets.begin(), packets.end(),
                   [](const Captured& a, const Captured& b) { return a.at_ms < b.at_ms; });
  const size_t red_count = 5;  // three with text, two repeating it
  ASSERT_EQ(packets.size(), red_count + 11);

  const tovrek::testing::PcapWriter capture = capture_of(packets);
  tovrek::testing::Tshark tshark;
  // T.140 has a dissector from Wireshark 4.2; before it the blocks are shown as text data.
  const bool has_t140 = tovrek::testing::Tshark::has_protocol("t140");
  // Nothing in the capture announces RTP on these ports or what the payload types mean, so each
  // run passes the mappings itself. The base options go ahead of the caller's arguments.
  auto run = [&](std::vector<std::string> args, bool with_errors = false) {
    std::vector<std::string> base = {"-d", "udp.port==5004,rtp", "-d", "udp.port==5006,rtp", "-d",
                                     "rtp.pt==100,rtp_rfc2198"};
    for (const char* pt : {"rtp.pt==96,", "rtp.pt==98,"}) {
      base.push_back("-d");
      base.push_back(pt + std::string(has_t140 ? "t140" : "data"));
    }
    if (!has_t140) base.insert(base.end(), {"-o", "data.show_as_text:TRUE"});
    args.insert(args.begin(), base.begin(), base.end());
    auto r = tshark.read(capture, args);
    // Complaints on the error stream are joined in where a test searches for problems.
    return with_errors ? r.out + r.err : r.out;
  };
  const std::string verbose = run({"-V"}, true);
  const std::string expert = run({"-q", "-z", "expert,warn"}, true);
  const std::string red_fields = run({"-Y", "udp.dstport==5004", "-T", "fields", "-e", "rtp.seq", "-e", "rtp.marker",
                                      "-e", "rtp.follow", "-e", "rtp.timestamp-offset", "-e", "rtp.block-length"});
  const std::string plain_fields =
      run({"-Y", "udp.dstport==5006", "-T", "fields", "-e", "rtp.seq", "-e", "rtp.p_type", "-e", "rtp.marker"});
  const std::string plain_text =
      has_t140 ? std::string() : run({"-Y", "udp.dstport==5006", "-T", "fields", "-e", "data.text"});

  // This must come first: on empty output the searches for absent words below would pass without
  // proving anything.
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
  // Fields are separated by tabs. The first packet has a lone primary header, so its follow bit is
  // 0 and the offset and length are blank.
  EXPECT_EQ(red_lines[0], "4000\t1\t0\t\t");
  // 10 bytes are the 3-byte mark and the 7 characters of "Hello, ".
  EXPECT_EQ(red_lines[1], "4001\t0\t1,0\t300\t10");
  // 8 bytes are "world" and the 3-byte separator that replaced CR LF.
  EXPECT_EQ(red_lines[2], "4002\t0\t1,1,0\t600,300\t10,8");
  // The last text, 9 bytes of UTF-8, is repeated a second time. The 0 is the empty primary sent
  // 300 ms before.
  EXPECT_EQ(red_lines[4], "4004\t0\t1,1,0\t600,300\t9,0");

  const std::vector<std::string> plain_lines = lines_of(plain_fields);
  ASSERT_EQ(plain_lines.size(), 11u) << plain_fields;
  EXPECT_EQ(plain_lines[0], "65534\t96\t1");
  // 65534, 65535, then 0: the wrap is not taken for a new start, so the marker stays clear.
  EXPECT_EQ(plain_lines[2], "0\t96\t0");
  if (!has_t140) {
    const std::vector<std::string> texts = lines_of(plain_text);
    ASSERT_EQ(texts.size(), 11u) << plain_text;
    // The data dissector shows bytes outside ASCII one by one as U+FFFD.
    EXPECT_TRUE(texts[0].ends_with("pla")) << texts[0];
    // Three characters a packet: "pla", "in ", "tex", "t o".
    EXPECT_EQ(texts[3], "t o");
    EXPECT_EQ(texts[10], "s");
  }
}

}  // namespace
}  // namespace tovrek::rtp
