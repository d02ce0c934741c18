/*
 * Checks the capture writer from outside, by having tshark decode what it wrote, and checks that
 * it throws for datagrams that do not fit IPv4.
 */
#include "testing/pcap.hpp"

#include <gtest/gtest.h>

#include "testing/peers/tshark.hpp"

namespace tovrek::testing {
namespace {

// tshark, which no one here wrote, reads the capture back: the addresses,
// ports, times and payloads as written, with IPv4 header checksums it
// finds good (status 1).
TEST(PcapWriter, TsharkReadsTheDatagramsBack) {
  if (!Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  // Both link types must read back the same, so the expected text is shared.
  for (auto link : {PcapWriter::Link::Ethernet, PcapWriter::Link::RawIp}) {
    PcapWriter capture(link);
    capture.udp(*SocketAddress::parse("192.0.2.1:4000"), *SocketAddress::parse("198.51.100.2:5004"), as_bytes("hello"),
                1'500'000);
    // Times are given in microseconds: 2'000'250 reads back as 2.000250000 seconds. The payloads
    // are of odd and even length, five and six bytes.
    capture.udp(*SocketAddress::parse("10.0.0.2:5060"), *SocketAddress::parse("10.0.0.1:5061"), as_bytes("again!"),
                2'000'250);
    Tshark tshark;
    // Tshark leaves IPv4 checksum validation off by default, so it is turned on here for the
    // status field to mean anything.
    RunResult r = tshark.read(capture, {"-o", "ip.check_checksum:TRUE", "-T", "fields", "-E", "separator=|", "-e",
                                        "frame.time_epoch", "-e", "ip.src", "-e", "udp.srcport", "-e", "ip.dst", "-e",
                                        "udp.dstport", "-e", "data.data", "-e", "ip.checksum.status"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out,
              "1.500000000|192.0.2.1|4000|198.51.100.2|5004|68656c6c6f|1\n"
              "2.000250000|10.0.0.2|5060|10.0.0.1|5061|616761696e21|1\n")
        << r.err;
  }
}

TEST(PcapWriter, RefusesWhatIPv4CannotCarry) {
  PcapWriter capture;
  EXPECT_THROW(capture.udp(*SocketAddress::parse("[2001:db8::1]:1"), *SocketAddress::parse("192.0.2.1:2"), {}, 0),
               std::invalid_argument);
  // With 20 bytes of IPv4 header and 8 of UDP this makes 65536, one more than the 16-bit total
  // length can hold.
  Bytes big(65536 - 28);
  EXPECT_THROW(capture.udp(*SocketAddress::parse("192.0.2.1:1"), *SocketAddress::parse("192.0.2.1:2"), big, 0),
               std::invalid_argument);
}

}  // namespace
}  // namespace tovrek::testing
