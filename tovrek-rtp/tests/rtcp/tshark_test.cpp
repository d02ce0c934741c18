// Compound RTCP packets this end writes, read by a dissector no one here
// wrote: Wireshark's, over a capture the test writes itself. The dissector
// must decode what we wrote, report no malformed packet or expert item, and
// read the XR VoIP Metrics fields as we set them.
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/pcap.hpp"
#include "testing/peers/tshark.hpp"
#include "tovrek-rtp/rtcp/packet.hpp"

namespace tovrek::rtp {
namespace {

using tovrek::testing::no_expert_items;
using tovrek::testing::PcapWriter;
using tovrek::testing::Tshark;

#ifdef TOVREK_TSHARK
constexpr const char* kTshark = TOVREK_TSHARK;
#else
constexpr const char* kTshark = nullptr;
#endif

VoipMetricsBlock sample_metrics() {
  VoipMetricsBlock m;
  m.ssrc = 0x5EED0002;
  m.loss_rate = 25;
  m.discard_rate = 3;
  m.burst_density = 128;
  m.gap_density = 4;
  m.burst_duration_ms = 120;
  m.gap_duration_ms = 830;
  m.round_trip_delay_ms = 30;
  m.end_system_delay_ms = 60;
  m.signal_level_dbm0 = 127;
  m.noise_level_dbm0 = 127;
  m.rerl_db = 127;
  m.gmin = 16;
  m.r_factor = 67;
  m.ext_r_factor = 127;
  m.mos_lq = 34;
  m.mos_cq = 33;
  m.rx_config = RxConfig{PlcKind::Unspecified, JitterBufferKind::Adaptive, 0};
  m.jb_nominal_ms = 40;
  m.jb_maximum_ms = 60;
  m.jb_abs_max_ms = 1000;
  return m;
}

TEST(RtcpTshark, DissectsOurCompoundPackets) {
  if (kTshark == nullptr) GTEST_SKIP() << "tshark is not installed";
  const std::string cname = "3f2a9c@tovrek.invalid";
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, cname}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{0x5EED0001, items}};
  const std::array<ReportBlock, 1> blocks{ReportBlock{0x5EED0002, 5, 2, 0x0001FFFF, 12, 0x12345678, 0x00018000}};
  const std::array<uint32_t, 1> bye{0x5EED0001};

  // SR with a block, SDES, XR; then RR, SDES, Generic NACK; then RR, SDES, BYE.
  RtcpReport first{SrReport{0x5EED0001, 0xE8F0A1B2C3D4E5F6, 160000, 1000, 160000, blocks}, chunks,
                   XrPart{0x5EED0001, sample_metrics()}, std::nullopt};
  Bytes a(rtcp_compound_length(first));
  ASSERT_TRUE(write_rtcp_compound(first, a));

  RtcpReport second{RrReport{0x5EED0001, blocks}, chunks, std::nullopt, std::nullopt};
  const std::array<NackItem, 2> nacks{NackItem{100, 0x0005}, NackItem{300, 0}};
  Bytes b(rtcp_compound_length(second) + generic_nack_length(nacks.size()));
  auto n = write_rtcp_compound(second, b);
  ASSERT_TRUE(n);
  ASSERT_TRUE(write_generic_nack(0x5EED0001, 0x5EED0002, nacks, std::span(b).subspan(*n)));

  RtcpReport third{RrReport{0x5EED0001, {}}, chunks, std::nullopt, ByePart{bye, "call ended"}};
  Bytes c(rtcp_compound_length(third));
  ASSERT_TRUE(write_rtcp_compound(third, c));

  // Each datagram as UDP 192.0.2.1:5005 -> 192.0.2.2:5005, a second apart.
  PcapWriter capture;
  uint64_t at_s = 1;
  for (const Bytes* d : {&a, &b, &c})
    capture.udp(*SocketAddress::parse("192.0.2.1:5005"), *SocketAddress::parse("192.0.2.2:5005"), *d,
                at_s++ * 1'000'000);
  Tshark tshark;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-d", "udp.port==5005,rtcp"});
    return tshark.read(capture, args).out;
  };

  const std::string xr = run(tovrek::testing::split_arguments(
      "-Y rtcp.xr.bt -T fields -E separator=| -e rtcp.xr.voipmetrics.burstdensity "
      "-e rtcp.xr.voipmetrics.gapdensity -e rtcp.xr.voipmetrics.burstduration "
      "-e rtcp.xr.voipmetrics.gapduration -e rtcp.xr.voipmetrics.rtdelay "
      "-e rtcp.xr.voipmetrics.esdelay -e rtcp.xr.voipmetrics.gmin "
      "-e rtcp.xr.voipmetrics.rfactor -e rtcp.xr.voipmetrics.moslq "
      "-e rtcp.xr.voipmetrics.moscq -e rtcp.xr.voipmetrics.jba "
      "-e rtcp.xr.voipmetrics.jbnominal -e rtcp.xr.voipmetrics.jbmax "
      "-e rtcp.xr.voipmetrics.jbabsmax"));
  EXPECT_EQ(xr, "128|4|120|830|30|60|16|67|3.4|3.3|3|40|60|1000\n");

  // Per packet: types, SDES texts (the BYE reason among them), fraction and cumulative lost (the
  // XR loss rate is read as a second fraction), the NACKed sequence numbers and the BLP fields.
  const std::string fields =
      run(tovrek::testing::split_arguments("-T fields -E separator=| -E aggregator=, -e rtcp.pt -e rtcp.sdes.text "
                                           "-e rtcp.ssrc.fraction -e rtcp.ssrc.discarded -e rtcp.ssrc.cum_nr "
                                           "-e rtcp.ssrc.lsr -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp"));
  EXPECT_EQ(fields, fmt::format("200,202,207|{0}|5,25|3|2|305419896||\n"
                                "201,202,205|{0}|5||2|305419896|100,101,103,300|0x0005,0x0000\n"
                                "201,202,203|{0},call ended||||||\n",
                                cname));

  const std::string malformed = run({"-Y", "_ws.malformed || _ws.expert"});
  EXPECT_EQ(malformed, "");
  const std::string expert = run({"-q", "-z", "expert"});
  EXPECT_TRUE(no_expert_items(expert)) << expert;
}

}  // namespace
}  // namespace tovrek::rtp
