#include "tovrek-media/opus/opus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrek-base/format.hpp"

namespace tovrek::media {
namespace {

using K = OpusError::Kind;

OpusConfig config(uint32_t hz, uint32_t micros) {
  return OpusConfig{*OpusConfig::rate_index_of(hz), *OpusConfig::duration_index_of(micros)};
}

std::vector<int16_t> speechlike(size_t n, uint32_t rate, size_t offset = 0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    double t = double(i + offset) / rate;
    double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    double v = env * (0.5 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 720 * t) +
                      0.2 * std::sin(2 * M_PI * 1400 * t));
    out[i] = static_cast<int16_t>(std::lround(v * 12000));
  }
  return out;
}

TEST(OpusConfig, FrameSamplesAndUnsupportedValues) {
  EXPECT_EQ(config(48000, 2500).frame_samples(), 120u);
  EXPECT_EQ(config(48000, 10000).frame_samples(), 480u);
  EXPECT_EQ(config(48000, 60000).frame_samples(), 2880u);
  EXPECT_EQ(config(8000, 20000).frame_samples(), 160u);
  EXPECT_EQ(fmt::format("{}", OpusConfig::rate_index_of(44100).error()),
            "44100 Hz is not one of the five rates Opus runs at");
  EXPECT_EQ(fmt::format("{}", OpusConfig::duration_index_of(30000).error()), "30000 us is not a frame duration Opus cuts");
  EXPECT_EQ(OpusConfig::duration_index_of_millis(30).error(), OpusError::of(K::UnsupportedFrame, 30000));
  EXPECT_TRUE(OpusConfig::duration_index_of_millis(60));
}

TEST(OpusEncoder, ControlsRefuseOutOfRangeValues) {
  auto enc = OpusEncoder::create(config(48000, 20000));
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->set_bitrate(6000));
  EXPECT_TRUE(enc->set_bitrate(510000));
  EXPECT_EQ(fmt::format("{}", enc->set_bitrate(5999).error()), "5999 bit/s is outside 6000 to 510000");
  EXPECT_TRUE(enc->set_packet_loss_perc(100));
  EXPECT_EQ(fmt::format("{}", enc->set_packet_loss_perc(101).error()), "a loss estimate of 101 is not a percentage");
  EXPECT_TRUE(enc->set_inband_fec(true));
}

TEST(OpusEncoder, FrameLengthAndBuffers) {
  auto enc = OpusEncoder::create(config(48000, 20000));
  ASSERT_TRUE(enc);
  std::vector<int16_t> short_frame(959);
  std::vector<uint8_t> packet(1500);
  auto e = enc->encode(short_frame, packet).error();
  EXPECT_EQ(e, OpusError::of(K::FrameLength, 959, 960));
  EXPECT_EQ(fmt::format("{}", e), "a frame of 959 samples, 960 expected");
  std::vector<int16_t> frame(960);
  EXPECT_EQ(enc->encode(frame, std::span<uint8_t>()).error(), OpusError::of(K::BufferTooSmall, 0));
  auto stereo = OpusEncoder::create_stereo(config(48000, 20000));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->encode(frame, packet).error(), OpusError::of(K::FrameLength, 960, 1920));
  std::vector<int16_t> both(1920);
  EXPECT_TRUE(stereo->encode(both, packet));
}

TEST(OpusEncoder, PreskipScalesTheLookaheadTo48k) {
  auto wide = OpusEncoder::create(config(48000, 20000));
  ASSERT_TRUE(wide);
  EXPECT_EQ(uint32_t{*wide->preskip_48k()}, *wide->lookahead());
  auto narrow = OpusEncoder::create(config(16000, 20000));
  ASSERT_TRUE(narrow);
  uint32_t la = *narrow->lookahead();
  EXPECT_EQ(*narrow->preskip_48k(), (la * 48000 + 15999) / 16000);
  if (la == 104) {
    EXPECT_EQ(*narrow->preskip_48k(), 312);
  }
}

TEST(OpusDecoder, RefusesEmptyPacketsAndShortBuffers) {
  auto dec = OpusDecoder::create(config(48000, 20000));
  ASSERT_TRUE(dec);
  std::vector<int16_t> out(960), short_out(959);
  const uint8_t packet[] = {0xF8, 0xFF, 0xFE};
  EXPECT_EQ(dec->decode({}, out).error(), OpusError::of(K::InvalidPacket));
  auto e = dec->decode(packet, short_out).error();
  EXPECT_EQ(e, OpusError::of(K::BufferTooSmall, 959));
  EXPECT_EQ(fmt::format("{}", e), "a buffer of 959, which is too short");
  EXPECT_EQ(dec->conceal(short_out).error(), OpusError::of(K::FrameLength, 959, 960));
  EXPECT_EQ(dec->decode_fec({}, out).error(), OpusError::of(K::InvalidPacket));
  EXPECT_EQ(dec->decode_fec(packet, short_out).error(), OpusError::of(K::FrameLength, 959, 960));
}

TEST(Opus, RoundTripWithConcealmentAndFecRecovery) {
  auto cfg = config(48000, 20000);
  auto enc = OpusEncoder::create(cfg);
  auto dec = OpusDecoder::create(cfg);
  ASSERT_TRUE(enc && dec);
  ASSERT_TRUE(enc->set_inband_fec(true));
  ASSERT_TRUE(enc->set_packet_loss_perc(20));
  ASSERT_TRUE(enc->set_bitrate(24000));
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < 25; ++f) {
    auto pcm = speechlike(960, 48000, size_t(f) * 960);
    std::vector<uint8_t> packet(1500);
    auto n = enc->encode(pcm, packet);
    ASSERT_TRUE(n);
    packet.resize(*n);
    packets.push_back(packet);
  }
  bool any_fec = false;
  for (const auto& p : packets) any_fec = any_fec || opus_packet_has_fec(p);
  EXPECT_TRUE(any_fec) << "with FEC on and a loss estimate, voice frames carry redundancy";
  std::vector<int16_t> out(960);
  for (int f = 0; f < 10; ++f) ASSERT_EQ(dec->decode(packets[f], out), 960u);
  EXPECT_EQ(dec->conceal(out), 960u);
  EXPECT_EQ(dec->decode_fec(packets[12], out), 960u);
  EXPECT_EQ(dec->decode(packets[12], out), 960u);
}

TEST(OpusPacketHasFec, ReadsTheLayoutAndTheFirstFlags) {
  EXPECT_FALSE(opus_packet_has_fec({}));
  const uint8_t celt[] = {0x80, 0xFF, 0xFF};
  EXPECT_FALSE(opus_packet_has_fec(celt));
  const uint8_t code3_zero[] = {0x0B, 0x00, 0xFF};
  EXPECT_FALSE(opus_packet_has_fec(code3_zero));
  // SILK-only, 20 ms mono (config 1), code 0. Bytes of 0xFF put the range
  // decoder at the top of its range, so the first equiprobable bits are 1:
  // VAD 1, LBRR 1. Zero bytes decode them as 0.
  const uint8_t vad_lbrr[] = {0x08, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(opus_packet_has_fec(vad_lbrr));
  const uint8_t no_lbrr[] = {0x08, 0x00, 0x00, 0x00};
  EXPECT_FALSE(opus_packet_has_fec(no_lbrr));
  // Code 2 whose length byte points past the end.
  const uint8_t bad_len[] = {0x0A, 0x10, 0x00};
  EXPECT_FALSE(opus_packet_has_fec(bad_len));
  // Code 3 with padding longer than the packet.
  const uint8_t bad_pad[] = {0x0B, 0x41, 0xFF, 0xFF};
  EXPECT_FALSE(opus_packet_has_fec(bad_pad));
}

}  // namespace
}  // namespace tovrek::media
