/*
 * Checks the byte layouts of RTP packets, of redundant payloads and of the RTP/RTCP split, along
 * with the sentences for their errors. The parsing tests build a packet from a fixed header, then
 * move its length or count one step past the limit. The writing tests compare whole outputs in
 * hex, and one feeds the result back to the parser. Errors are compared with their numbers,
 * usually what was needed or found and then what was there, so a change to a check's order or
 * arithmetic shows up here.
 */
#include "tovrek-rtp/wire.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-rtp/red.hpp"

namespace tovrek::rtp {
namespace {

using tovrek::testing::hex;
using HK = RtpHeaderError::Kind;
using WK = RtpWriteError::Kind;

// b0 holds the version, padding and extension bits and the CSRC count; b1 holds the marker and
// payload type. The default 0x60 is type 96 unmarked, and 0xE0 is the same type marked.
Bytes fixed_header(uint8_t b0, uint8_t b1 = 0x60) {
  return {b0, b1, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
}

TEST(RtpParse, FixedHeaderAloneHasEmptyPayload) {
  const Bytes p = fixed_header(0x80, 0xE0);
  auto h = parse_rtp_header(p);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->payload.empty());
  EXPECT_TRUE(h->csrcs.empty());
  EXPECT_FALSE(h->extension);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payload_type, 96);
  EXPECT_EQ(h->sequence, 0x1234);
  EXPECT_EQ(h->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h->ssrc, 0x01020304u);
}

TEST(RtpParse, TooShortAndVersion) {
  const Bytes p = fixed_header(0x80);
  // One byte short of the 12-byte header; the error carries the length found.
  EXPECT_EQ(parse_rtp_header(ByteSpan(p).first(11)).error(), (RtpHeaderError{HK::TooShort, 11, 0}));
  EXPECT_EQ(parse_rtp_header({}).error(), (RtpHeaderError{HK::TooShort, 0, 0}));
  // The version is the top two bits, so 0x40 reads as 1 and 0x80 as 2.
  const Bytes v1 = fixed_header(0x40);
  EXPECT_EQ(parse_rtp_header(v1).error(), (RtpHeaderError{HK::Version, 1, 0}));
}

TEST(RtpParse, CsrcListAtAndPastItsBytes) {
  // CC 15 needs 60 bytes: exactly 60 parse, 59 overrun.
  Bytes p = fixed_header(0x8F);
  // Appends 0xC0000000 to 0xC000000E in network byte order, so each entry can be told from its
  // neighbours.
  for (uint32_t i = 0; i < 15; ++i) {
    uint8_t b[4];
    store_be32(b, 0xC0000000u + i);
    p.insert(p.end(), b, b + 4);
  }
  auto h = parse_rtp_header(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->csrc_count(), 15u);
  EXPECT_EQ(h->csrc(14), 0xC000000Eu);
  EXPECT_TRUE(h->payload.empty());
  // 15 sources x 4 bytes = 60 needed, with one cut off.
  EXPECT_EQ(parse_rtp_header(ByteSpan(p).first(12 + 59)).error(), (RtpHeaderError{HK::CsrcOverrun, 60, 59}));
  // The remaining count is what follows the fixed header.
  const Bytes two = fixed_header(0x82);
  EXPECT_EQ(parse_rtp_header(two).error(), (RtpHeaderError{HK::CsrcOverrun, 8, 0}));
}

TEST(RtpParse, ExtensionAtAndPastItsBytes) {
  Bytes p = fixed_header(0x90);
  // The length field counts 32-bit words, so 0002 announces 8 data bytes.
  const Bytes ext = hex("bede 0002 11223344 55667788");
  p.insert(p.end(), ext.begin(), ext.end());
  p.push_back(0xAA);
  auto h = parse_rtp_header(p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->extension);
  EXPECT_EQ(h->extension->profile, 0xBEDE);
  EXPECT_EQ(tovrek::testing::hex_of(h->extension->data), "1122334455667788");
  EXPECT_EQ(tovrek::testing::hex_of(h->payload), "aa");
  // Exactly the extension's 8 data bytes parse; one fewer overruns.
  EXPECT_TRUE(parse_rtp_header(ByteSpan(p).first(12 + 4 + 8)));
  EXPECT_EQ(parse_rtp_header(ByteSpan(p).first(12 + 4 + 7)).error(), (RtpHeaderError{HK::ExtensionOverrun, 8, 7}));
  // Only 3 bytes after the CSRCs: not even the extension's own header.
  EXPECT_EQ(parse_rtp_header(ByteSpan(p).first(15)).error(), (RtpHeaderError{HK::ExtensionOverrun, 0, 3}));
}

TEST(RtpParse, Padding) {
  Bytes p = fixed_header(0xA0);
  // The last byte counts the padding, itself included: 3 removes 0, 0, 3 and leaves three of the
  // six bytes.
  p.insert(p.end(), {1, 2, 3, 0, 0, 3});
  auto h = parse_rtp_header(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(tovrek::testing::hex_of(h->payload), "010203");
  // A count equal to everything after the header leaves an empty payload.
  p.back() = 6;
  h = parse_rtp_header(p);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->payload.empty());
  // One more than the 6 bytes after the header would reach back into the header.
  p.back() = 7;
  EXPECT_EQ(parse_rtp_header(p).error(), (RtpHeaderError{HK::Padding, 7, 6}));
  // Zero is refused too, because the count byte is itself padding.
  p.back() = 0;
  EXPECT_EQ(parse_rtp_header(p).error(), (RtpHeaderError{HK::Padding, 0, 6}));
  // Padding flag with nothing after the header.
  EXPECT_EQ(parse_rtp_header(fixed_header(0xA0)).error(), (RtpHeaderError{HK::Padding, 0, 0}));
}

TEST(RtpWrite, WholePacketBytes) {
  const std::array<uint32_t, 2> csrcs{0x11111111, 0x22222222};
  const Bytes ext = hex("01020304");
  const Bytes payload = hex("cafe");
  // The trailing numbers are timestamp, SSRC, sequence, payload type and marker, which is not
  // their order on the wire.
  RtpPacket packet{csrcs, payload, RtpExtension{0xBEDE, ext}, 0x01020304, 0x0A0B0C0D, 65535, 0, true};
  packet.payload_type = 8;
  // Fixed header, two CSRCs, extension header, extension data, payload: 30 bytes.
  EXPECT_EQ(rtp_packet_length(packet), 12u + 8 + 4 + 4 + 2);
  std::array<uint8_t, 64> out{};
  auto n = write_rtp_packet(packet, out);
  ASSERT_TRUE(n);
  // 0x92 is version 2 with the extension bit and a CSRC count of 2; 0x88 is the marker with type
  // 8. The 0001 after bede is the extension length in words.
  EXPECT_EQ(tovrek::testing::hex_of(ByteSpan(out).first(*n)),
            "9288ffff010203040a0b0c0d1111111122222222bede000101020304cafe");
  auto back = parse_rtp_header(ByteSpan(out).first(*n));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->csrc(1), 0x22222222u);
  EXPECT_EQ(tovrek::testing::hex_of(back->payload), "cafe");
}

TEST(RtpWrite, RefusalsWriteNothing) {
  const Bytes payload(4, 0x55);
  std::array<uint8_t, 32> out{};
  auto untouched = [&] {
    for (uint8_t b : out)
      if (b != 0xEE) return false;
    return true;
  };
  // The fill value appears in none of the packets, so a byte written before a refusal would show.
  out.fill(0xEE);
  // 128 needs an eighth bit, which is the marker's place.
  RtpPacket packet{{}, payload, std::nullopt, 0, 0, 0, 128, false};
  EXPECT_EQ(write_rtp_packet(packet, out).error(), (RtpWriteError{WK::PayloadType, 128, 0, {}}));
  EXPECT_TRUE(untouched());
  packet.payload_type = 127;
  // The count field has 4 bits, so 16 cannot be expressed.
  const std::vector<uint32_t> sixteen(16, 1);
  packet.csrcs = sixteen;
  EXPECT_EQ(write_rtp_packet(packet, out).error(), (RtpWriteError{WK::CsrcCount, 16, 0, {}}));
  packet.csrcs = std::span<const uint32_t>(sixteen).first(15);
  // 12 + 15 x 4 + 4 = 76 bytes against a buffer of 32.
  EXPECT_EQ(write_rtp_packet(packet, out).error(), (RtpWriteError{WK::BufferTooSmall, 76, 32, {}}));
  EXPECT_TRUE(untouched());
  packet.csrcs = {};
  const Bytes six(6, 0), four(4, 0);
  packet.extension = RtpExtension{1, six};
  // Extension data must fill whole 32-bit words, and 6 bytes do not.
  EXPECT_EQ(write_rtp_packet(packet, out).error(), (RtpWriteError{WK::ExtensionLength, 6, 0, {}}));
  const Bytes huge(kMaxExtensionData, 0);
  packet.extension = RtpExtension{1, huge};
  // The maximum itself is refused: 262144 bytes are 65536 words, one more than a 16-bit length
  // holds. The buffer is too small as well, so this also fixes that the extension is checked
  // first.
  EXPECT_EQ(write_rtp_packet(packet, out).error(), (RtpWriteError{WK::ExtensionLength, 262144, 0, {}}));
  EXPECT_TRUE(untouched());
  packet.extension = RtpExtension{1, four};
  auto n = write_rtp_packet(packet, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12u + 4 + 4 + 4);
  EXPECT_EQ(tovrek::testing::hex_of(ByteSpan(out).subspan(12, 4)), "00010001");
  // Exactly the needed size fits.
  EXPECT_TRUE(write_rtp_packet(packet, std::span<uint8_t>(out).first(24)));
  EXPECT_EQ(write_rtp_packet(packet, std::span<uint8_t>(out).first(23)).error(),
            (RtpWriteError{WK::BufferTooSmall, 24, 23, {}}));
}

TEST(Red, OneBlockLayout) {
  const Bytes block = hex("0102030405"), primary = hex("aabbcc");
  const std::array<RedBlock, 1> blocks{RedBlock{98, 300, block}};
  // The byte already present must survive, since the writer appends to its output.
  Bytes out{0x77};
  ASSERT_TRUE(write_red_payload(blocks, 98, primary, out));
  // 98 with the follow bit is e2, and 300 << 10 | 5 = 0x04b005. The primary header 62 has no
  // length: its data runs to the end.
  EXPECT_EQ(tovrek::testing::hex_of(out), "77" "e204b005" "62" "0102030405" "aabbcc");
}

TEST(Red, RefusalsAppendNothing) {
  const Bytes big(1024, 0), ok(1023, 0);
  Bytes out;
  // The first block is valid and at both limits. With the fault in the second, a writer that
  // checked as it went would leave bytes behind.
  std::array<RedBlock, 2> blocks{RedBlock{98, 16383, ok}, RedBlock{98, 0, big}};
  EXPECT_EQ(write_red_payload(blocks, 98, {}, out).error(), (RedError{RedError::Kind::BlockLength, 1024}));
  blocks[1] = RedBlock{98, 16384, ok};
  EXPECT_EQ(write_red_payload(blocks, 98, {}, out).error(), (RedError{RedError::Kind::TimestampOffset, 16384}));
  blocks[1] = RedBlock{128, 1, ok};
  EXPECT_EQ(write_red_payload(blocks, 98, {}, out).error(), (RedError{RedError::Kind::PayloadType, 128}));
  EXPECT_EQ(write_red_payload({}, 200, {}, out).error(), (RedError{RedError::Kind::PayloadType, 200}));
  EXPECT_TRUE(out.empty());
  // Type 0, offset 0 and an empty block are all valid.
  blocks[1] = RedBlock{0, 0, {}};
  ASSERT_TRUE(write_red_payload(blocks, 0, {}, out));
  // Two 4-byte block headers, the 1-byte primary header and 1023 data bytes.
  EXPECT_EQ(out.size(), 8u + 1 + 1023);
  // Offset 16383 and length 1023 fill all 24 bits.
  EXPECT_EQ(tovrek::testing::hex_of(ByteSpan(out).first(4)), "e2ffffff");
}

TEST(RtcpDemux, SecondByteDecides) {
  // RTCP is recognised by a second byte from 192 to 223. The marker shares that byte, so type 96
  // gives 0x60 or, marked, 0xE0 = 224, and both fall outside the range.
  const Bytes one{0x80}, sr{0x80, 200}, rtp{0x80, 0x60}, marked{0x80, 0xE0}, low{0x80, 192}, high{0x80, 223},
      above{0x80, 224};
  EXPECT_FALSE(is_rtcp_packet(one));
  EXPECT_FALSE(is_rtcp_packet({}));
  EXPECT_TRUE(is_rtcp_packet(sr));
  EXPECT_FALSE(is_rtcp_packet(rtp));
  EXPECT_FALSE(is_rtcp_packet(marked));
  EXPECT_TRUE(is_rtcp_packet(low));
  EXPECT_TRUE(is_rtcp_packet(high));
  EXPECT_FALSE(is_rtcp_packet(above));
}

TEST(WireTexts, EveryError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {to_string(RtpHeaderError{HK::TooShort, 5, 0}), "an rtp packet of 5 bytes is shorter than its 12-byte fixed header"},
      {to_string(RtpHeaderError{HK::Version, 1, 0}), "rtp version 1, and only version 2 is read"},
      {to_string(RtpHeaderError{HK::CsrcOverrun, 8, 4}), "the csrc list needs 8 bytes and only 4 follow the fixed header"},
      {to_string(RtpHeaderError{HK::ExtensionOverrun, 0, 3}), "the header extension needs 0 bytes and only 3 remain"},
      {to_string(RtpHeaderError{HK::Padding, 7, 6}),
       "a padding count of 7 with 6 bytes after the header, and it must be 1 to that many"},
      {to_string(RtpWriteError{WK::BufferTooSmall, 24, 23, {}}), "the packet needs 24 bytes and the buffer holds 23"},
      {to_string(RtpWriteError{WK::PayloadType, 128, 0, {}}), "payload type 128 is above 127"},
      {to_string(RtpWriteError{WK::CsrcCount, 16, 0, {}}), "16 contributing sources, and a packet carries at most 15"},
      {to_string(RtpWriteError{WK::ExtensionLength, 6, 0, {}}),
       "a header extension of 6 bytes, and it must be a multiple of 4 below 262144"},
      {to_string(RtpWriteError{WK::Volume, 64, 0, {}}), "volume 64 is above 63"},
      {to_string(RtpWriteError{WK::NotKeyed, 0, 0, {}}), "the stream is still waiting for its srtp keys"},
      {to_string(RtpWriteError{WK::Srtp, 0, 0, SrtpError::of(SrtpError::Kind::Replayed)}),
       "srtp: the packet's index was already accepted or lies 128 or more behind the highest"},
      {to_string(RedError{RedError::Kind::BlockLength, 1024}),
       "a redundant block of 1024 bytes, and a block holds at most 1023"},
      {to_string(RedError{RedError::Kind::TimestampOffset, 16384}),
       "a timestamp offset of 16384, and a redundant block's offset is at most 16383"},
      {to_string(RedError{RedError::Kind::PayloadType, 128}), "payload type 128 is above 127"},
  };
  // The sentences are compared word for word, so rewording one means changing it here as well.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(fmt::format("{}", RtpHeaderError{HK::Version, 3, 0}), "rtp version 3, and only version 2 is read");
}

}  // namespace
}  // namespace tovrek::rtp
