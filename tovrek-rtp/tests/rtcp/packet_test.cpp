// The RTCP packet codec: exact bytes of what we write, sizes, the writers'
// refusals, and the readers' verdicts on sound and broken datagrams.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-rtp/rtcp/packet.hpp"
#include "tovrek-rtp/rtcp/parse.hpp"

namespace tovrek::rtp {
namespace {

using tovrek::testing::hex;
using tovrek::testing::hex_of;

const std::string kCname20 = "abcdefghij@123456789";  // 20 bytes

struct Compound {
  std::array<SdesItem, 1> items{SdesItem{kSdesCname, kCname20}};
  std::array<SdesChunk, 1> chunks{SdesChunk{0x11223344, items}};
  RtcpReport report{RrReport{0x11223344, {}}, chunks, std::nullopt, std::nullopt};
};

TEST(RtcpWrite, ReceiverReportWithCnameIs40Bytes) {
  Compound c;
  EXPECT_EQ(rtcp_compound_length(c.report), 40u);
  Bytes out(40);
  ASSERT_EQ(write_rtcp_compound(c.report, out), 40u);
  EXPECT_EQ(hex_of(out),
            "80c9000111223344"
            "81ca00071122334401" "14" + hex_of(as_bytes(kCname20)) + "0000");
  EXPECT_TRUE(validate_rtcp_compound(out));
}

TEST(RtcpWrite, SenderReportWithBlocksXrAndBye) {
  const std::array<ReportBlock, 1> blocks{ReportBlock{0xAABBCCDD, 5, -2, 0x0001FFFF, 77, 0x12345678, 0x00010000}};
  const std::array<SdesItem, 1> items{SdesItem{kSdesCname, "x"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{0x01020304, items}};
  const std::array<uint32_t, 1> bye{0x01020304};
  VoipMetricsBlock m;
  m.ssrc = 0xAABBCCDD;
  RtcpReport r{SrReport{0x01020304, 0x0102030405060708, 0x0A0B0C0D, 3, 480, blocks}, chunks, XrPart{0x01020304, m},
               ByePart{bye, "gone"}};
  const size_t n = rtcp_compound_length(r);
  EXPECT_EQ(n, 52u + 12u + 44u + 16u);
  Bytes out(n);
  ASSERT_EQ(write_rtcp_compound(r, out), n);
  EXPECT_EQ(hex_of(ByteSpan(out).first(52)),
            "81c8000c01020304" "0102030405060708" "0a0b0c0d" "00000003" "000001e0"
            "aabbccdd" "05fffffe" "0001ffff" "0000004d" "12345678" "00010000");
  EXPECT_EQ(hex_of(ByteSpan(out).subspan(52, 12)), "81ca000201020304" "01017800");
  EXPECT_EQ(hex_of(ByteSpan(out).subspan(108)), "81cb000301020304" "04676f6e65000000");
  EXPECT_TRUE(validate_rtcp_compound(out));
}

TEST(RtcpWrite, NoCnameFailsBeforeWriting) {
  const std::array<SdesItem, 1> items{SdesItem{2, "Alice"}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{1, items}};
  RtcpReport r{RrReport{1, {}}, chunks, std::nullopt, std::nullopt};
  Bytes out(64, 0xEE);
  EXPECT_EQ(write_rtcp_compound(r, out).error().kind, RtcpWriteError::Kind::NoCname);
  EXPECT_EQ(out, Bytes(64, 0xEE));
}

TEST(RtcpWrite, BufferAndCountLimits) {
  Compound c;
  Bytes out(39);
  EXPECT_EQ(write_rtcp_compound(c.report, out).error(), RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, 40, 39));

  std::vector<ReportBlock> blocks(32);
  c.report.report = RrReport{1, blocks};
  Bytes big(2048);
  EXPECT_EQ(write_rtcp_compound(c.report, big).error(), RtcpWriteError::of(RtcpWriteError::Kind::ReportBlocks, 32));

  const std::string long_text(256, 'a');
  const std::array<SdesItem, 2> items{SdesItem{kSdesCname, "c"}, SdesItem{2, long_text}};
  const std::array<SdesChunk, 1> chunks{SdesChunk{1, items}};
  RtcpReport r{RrReport{1, {}}, chunks, std::nullopt, std::nullopt};
  EXPECT_EQ(write_rtcp_compound(r, big).error(), RtcpWriteError::of(RtcpWriteError::Kind::SdesItemLength, 256));

  std::vector<SdesChunk> many(32, c.chunks[0]);
  r.sdes = many;
  EXPECT_EQ(write_rtcp_compound(r, big).error(), RtcpWriteError::of(RtcpWriteError::Kind::SdesChunks, 32));
}

TEST(RtcpWrite, ByeSizes) {
  const std::array<uint32_t, 1> one{0xCAFEBABE};
  Bytes out(64);
  ASSERT_EQ(write_rtcp_bye(one, "7 bytes", out), 16u);
  EXPECT_EQ(hex_of(ByteSpan(out).first(16)), "81cb0003cafebabe" "0737206279746573");
  ASSERT_EQ(write_rtcp_bye(one, "", out), 8u);
  EXPECT_EQ(hex_of(ByteSpan(out).first(8)), "81cb0001cafebabe");

  std::vector<uint32_t> many(32);
  EXPECT_EQ(write_rtcp_bye(many, "", out).error(), RtcpWriteError::of(RtcpWriteError::Kind::ByeSources, 32));
  EXPECT_EQ(write_rtcp_bye(one, std::string(256, 'r'), out).error(),
            RtcpWriteError::of(RtcpWriteError::Kind::ByeReasonLength, 256));
  Bytes small(15);
  EXPECT_EQ(write_rtcp_bye(one, "7 bytes", small).error(),
            RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, 16, 15));
}

TEST(RtcpWrite, CumulativeLostIsClampedTo24Bits) {
  Bytes out(24);
  write_report_block(out, 0, ReportBlock{1, 0, -9000000, 0, 0, 0, 0});
  EXPECT_EQ(hex_of(ByteSpan(out).subspan(5, 3)), "800000");
  write_report_block(out, 0, ReportBlock{1, 0, 9000000, 0, 0, 0, 0});
  EXPECT_EQ(hex_of(ByteSpan(out).subspan(5, 3)), "7fffff");
  EXPECT_EQ(report_block_at(out, 0).cumulative_lost, 8388607);
  write_report_block(out, 0, ReportBlock{1, 0, -9000000, 0, 0, 0, 0});
  EXPECT_EQ(report_block_at(out, 0).cumulative_lost, -8388608);
}

TEST(RtcpWrite, ReportBlockWritesOnlyWhatFits) {
  Bytes out(10, 0xEE);
  EXPECT_EQ(write_report_block(out, 0, ReportBlock{0x01020304, 9, 1, 0x0A0B0C0D, 0, 0, 0}), 24u);
  EXPECT_EQ(hex_of(out), "0102030409000001eeee");
}

TEST(RtcpWrite, GenericNack) {
  Bytes out(64);
  EXPECT_EQ(write_generic_nack(1, 2, {}, out).error().kind, RtcpWriteError::Kind::NoNackItems);
  const std::array<NackItem, 2> items{NackItem{100, 0x0005}, NackItem{300, 0}};
  ASSERT_EQ(write_generic_nack(0x11111111, 0x22222222, items, out), 20u);
  EXPECT_EQ(hex_of(ByteSpan(out).first(20)), "81cd0004111111112222222200640005012c0000");
  Bytes small(19);
  EXPECT_EQ(write_generic_nack(1, 2, items, small).error(),
            RtcpWriteError::of(RtcpWriteError::Kind::NackBufferTooSmall, 20, 19));
  std::vector<NackItem> huge(65534);
  EXPECT_EQ(write_generic_nack(1, 2, huge, out).error(), RtcpWriteError::of(RtcpWriteError::Kind::NackItems, 65534));
}

// A sound compound: RR, SDES with a CNAME.
Bytes sound_compound() {
  Compound c;
  Bytes out(40);
  (void)write_rtcp_compound(c.report, out);
  return out;
}

TEST(RtcpRead, ParsesEachPacketKind) {
  const Bytes sr = hex("80c80006 01020304 0102030405060708 0a0b0c0d 00000003 000001e0");
  auto v = parse_rtcp_packet(sr);
  ASSERT_TRUE(v);
  const auto& s = std::get<SrView>(*v);
  EXPECT_EQ(s.ssrc, 0x01020304u);
  EXPECT_EQ(s.ntp_timestamp, 0x0102030405060708u);
  EXPECT_EQ(s.octet_count, 480u);
  EXPECT_TRUE(s.blocks.empty());

  const Bytes bye = hex("81cb0003cafebabe0737206279746573");
  const auto bv = parse_rtcp_packet(bye);
  const auto& b = std::get<ByeView>(*bv);
  EXPECT_EQ(as_text(b.reason), "7 bytes");
  EXPECT_EQ(b.ssrcs.size(), 4u);

  const Bytes app = hex("80cc0002 01020304 6e616d65");
  EXPECT_EQ(std::get<SkippedView>(*parse_rtcp_packet(app)).packet_type, 204);

  const Bytes xr = hex("80cf0002 01020304 05000000");
  EXPECT_EQ(std::get<XrView>(*parse_rtcp_packet(xr)).blocks.size(), 4u);
}

TEST(RtcpRead, ParseRefusesBrokenPackets) {
  struct Case {
    const char* name;
    const char* bytes;
    RtcpError::Kind kind;
  };
  const Case cases[] = {
      {"short", "80c9", RtcpError::Kind::TooShort},
      {"rr missing its block", "81c90001 01020304", RtcpError::Kind::BodyTooShort},
      {"padding count zero", "a0c90001 01020300", RtcpError::Kind::Padding},
      {"padding count too big", "a0c90001 01020309", RtcpError::Kind::Padding},
      {"sdes item past the end", "81ca0002 01020304 01080000", RtcpError::Kind::BodyTooShort},
      {"sdes padding not zero", "81ca0002 01020304 00000001", RtcpError::Kind::SdesPadding},
      {"sdes chunk missing", "82ca0002 01020304 01017800", RtcpError::Kind::BodyTooShort},
      {"bye reason past the end", "81cb0002 01020304 05616263", RtcpError::Kind::BodyTooShort},
      {"xr block overruns", "80cf0002 01020304 05000001", RtcpError::Kind::XrBlocks},
  };
  for (const Case& c : cases) {
    auto v = parse_rtcp_packet(hex(c.bytes));
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().kind, c.kind) << c.name;
  }
}

TEST(RtcpRead, CompoundValidation) {
  EXPECT_TRUE(validate_rtcp_compound(sound_compound()));

  struct Case {
    const char* name;
    Bytes bytes;
    RtcpError::Kind kind;
  };
  Bytes rr = hex("80c9000111223344");
  Bytes sdes_no_cname = hex("81ca0003 11223344 02024142 00000000");
  const Bytes sound = sound_compound();
  const Bytes cname(sound.begin() + 8, sound.end());  // the SDES packet alone
  Bytes padded_first = hex("a0c90002 11223344 00000004");
  padded_first.insert(padded_first.end(), cname.begin(), cname.end());
  Bytes short_sum = sound_compound();
  short_sum.push_back(0x80);
  Bytes sdes_first = cname;
  sdes_first.insert(sdes_first.end(), rr.begin(), rr.end());
  Bytes no_cname = rr;
  no_cname.insert(no_cname.end(), sdes_no_cname.begin(), sdes_no_cname.end());
  Bytes v1 = sound_compound();
  v1[0] = 0x40;
  // The checks of RFC 3550 A.2 ask for no SDES CNAME: an RR alone (as WebRTC
  // stacks send it) and one whose SDES has no CNAME are both sound.
  EXPECT_TRUE(validate_rtcp_compound(rr));
  EXPECT_TRUE(validate_rtcp_compound(no_cname));
  EXPECT_EQ(validate_rtcp(rr, false), RtcpAcceptance::Compound);
  const Case cases[] = {
      {"starts with sdes", sdes_first, RtcpError::Kind::FirstPacketType},
      {"lengths fall short", short_sum, RtcpError::Kind::TooShort},
      {"padding on the first of two", padded_first, RtcpError::Kind::PaddingNotLast},
      {"version 1", v1, RtcpError::Kind::Version},
      {"empty", Bytes{}, RtcpError::Kind::TooShort},
  };
  for (const Case& c : cases) {
    auto v = validate_rtcp_compound(c.bytes);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().kind, c.kind) << c.name;
  }
  // A length field that says less than the packet holds leaves bytes that do not add up.
  Bytes trailing = sound_compound();
  trailing.insert(trailing.end(), {0x80, 0xcc, 0x00, 0x05});
  EXPECT_EQ(validate_rtcp_compound(trailing).error().kind, RtcpError::Kind::LengthOverrun);
}

TEST(RtcpRead, ReducedSizeOnlyWhenAllowed) {
  const Bytes nack = hex("81cd0003 11111111 22222222 00640005");
  EXPECT_EQ(validate_rtcp(nack, false).error().kind, RtcpError::Kind::NotCompound);
  EXPECT_EQ(validate_rtcp(nack, true), RtcpAcceptance::ReducedSize);
  EXPECT_EQ(validate_rtcp(sound_compound(), false), RtcpAcceptance::Compound);
  EXPECT_EQ(validate_rtcp(sound_compound(), true), RtcpAcceptance::Compound);

  const Bytes empty_fci = hex("81cd0002 11111111 22222222");
  EXPECT_EQ(validate_rtcp(empty_fci, true).error().kind, RtcpError::Kind::NackFci);
  const Bytes one_ssrc = hex("81cd0001 11111111");
  EXPECT_EQ(validate_rtcp(one_ssrc, true).error().kind, RtcpError::Kind::FeedbackTooShort);
  const Bytes padded_fci = hex("a1cd0004 11111111 22222222 00640005 00000004");
  EXPECT_EQ(validate_rtcp(padded_fci, true), RtcpAcceptance::ReducedSize);
  // A picture-loss indication (PSFB, FMT 1) needs no FCI.
  const Bytes pli = hex("81ce0002 11111111 22222222");
  EXPECT_EQ(validate_rtcp(pli, true), RtcpAcceptance::ReducedSize);
}

TEST(RtcpRead, CountsGenericNacksAboutUs) {
  const Bytes nack = hex("81cd0003 11111111 22222222 00640005");
  uint64_t nacks = 0, asked = 0;
  count_generic_nacks(0x22222222, nack, nacks, asked);
  EXPECT_EQ(nacks, 1u);
  EXPECT_EQ(asked, 3u);
  count_generic_nacks(0x33333333, nack, nacks, asked);
  EXPECT_EQ(nacks, 1u);
  EXPECT_EQ(asked, 3u);

  Bytes compound = sound_compound();
  const Bytes two = hex("81cd0004 11111111 22222222 00640000 0100ffff");
  compound.insert(compound.end(), two.begin(), two.end());
  count_generic_nacks(0x22222222, compound, nacks, asked);
  EXPECT_EQ(nacks, 2u);
  EXPECT_EQ(asked, 3u + 1u + 17u);

  uint64_t full = UINT64_MAX, full_asked = UINT64_MAX - 1;
  count_generic_nacks(0x22222222, nack, full, full_asked);
  EXPECT_EQ(full, UINT64_MAX);
  EXPECT_EQ(full_asked, UINT64_MAX);
}

TEST(RtcpRead, ErrorTexts) {
  EXPECT_EQ(to_string(RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, 40, 39)),
            "the rtcp packet needs 40 bytes and the buffer holds 39");
  EXPECT_EQ(to_string(RtcpError{RtcpError::Kind::FirstPacketType, 202, 0, 0}),
            "a compound packet starts with type 202, and it must start with 200 or 201");
}

}  // namespace
}  // namespace tovrek::rtp
