#include "tovrek-media/formats/l16.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tovrek::media {
namespace {

TEST(L16, DecodesNetworkOrderAndIgnoresATrailingByte) {
  std::vector<std::uint8_t> payload(321, 0);
  payload[0] = 0x12;
  payload[1] = 0x34;
  payload[318] = 0xFF;
  payload[319] = 0xFE;
  payload[320] = 0x99;
  std::vector<std::int16_t> out(200, 7);
  EXPECT_EQ(l16_decode(1, payload, out), 160u);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[159], -2);
  EXPECT_EQ(out[160], 7);  // past n: left as it was
}

TEST(L16, EncodesMostSignificantByteFirst) {
  std::array<std::int16_t, 3> samples = {-2, 0x1234, -32768};
  std::array<std::uint8_t, 7> out;
  out.fill(0xAA);
  EXPECT_EQ(l16_encode(1, samples, out), 3u);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFE);
  EXPECT_EQ(out[2], 0x12);
  EXPECT_EQ(out[3], 0x34);
  EXPECT_EQ(out[4], 0x80);
  EXPECT_EQ(out[5], 0x00);
  EXPECT_EQ(out[6], 0xAA);
}

TEST(L16, OnlyWholeMultiChannelFramesAreConverted) {
  // Two channels: 11 bytes hold two whole frames; an output of 5 holds two.
  std::vector<std::uint8_t> payload(11, 0x01);
  std::vector<std::int16_t> out(5, 7);
  EXPECT_EQ(l16_decode(2, payload, out), 4u);
  EXPECT_EQ(out[3], 0x0101);
  EXPECT_EQ(out[4], 7);

  std::array<std::int16_t, 5> samples = {1, 2, 3, 4, 5};
  std::array<std::uint8_t, 20> bytes{};
  EXPECT_EQ(l16_encode(2, samples, bytes), 4u);
  std::array<std::uint8_t, 7> small{};
  EXPECT_EQ(l16_encode(2, samples, small), 2u);
}

TEST(L16, RoundTripsEverySample) {
  std::vector<std::int16_t> samples(65536);
  for (int i = 0; i < 65536; ++i) samples[i] = static_cast<std::int16_t>(i - 32768);
  std::vector<std::uint8_t> bytes(2 * samples.size());
  ASSERT_EQ(l16_encode(1, samples, bytes), samples.size());
  std::vector<std::int16_t> back(samples.size());
  ASSERT_EQ(l16_decode(1, bytes, back), samples.size());
  EXPECT_EQ(back, samples);
}

}  // namespace
}  // namespace tovrek::media
