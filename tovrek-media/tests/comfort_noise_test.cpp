#include "tovrek-media/comfort_noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tovrek-base/format.hpp"

namespace tovrek::media {
namespace {

TEST(CnPayload, LevelOnly) {
  const std::uint8_t payload[] = {0x85};
  const auto p = decode_cn_payload(payload);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->level, 5);  // the top bit is ignored
  EXPECT_EQ(p->count, 0);
  for (auto c : p->coefficients) EXPECT_EQ(c, 0);
}

TEST(CnPayload, EmptyFailsAndTheStateKeepsItsParameters) {
  const auto r = decode_cn_payload({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CnPayloadError::Empty);
  EXPECT_EQ(fmt::format("{}", r.error()), "the comfort-noise payload is empty");

  ComfortNoise cn;
  const std::uint8_t good[] = {20};
  cn.params = decode_cn_payload(good).value();
  if (auto next = decode_cn_payload({})) cn.params = *next;
  ASSERT_TRUE(cn.params.has_value());
  EXPECT_EQ(cn.params->level, 20);
}

TEST(CnPayload, CoefficientsAndTheirLimit) {
  std::vector<std::uint8_t> payload(20, 127);
  payload[0] = 40;
  payload[1] = 0;
  payload[2] = 127;
  payload[3] = 254;
  payload[4] = 255;
  payload[17] = 9;  // 18th byte: beyond the 16th coefficient
  const auto p = decode_cn_payload(payload);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->count, 16);
  EXPECT_EQ(p->coefficients[0], -32766);
  EXPECT_EQ(p->coefficients[1], 0);
  EXPECT_EQ(p->coefficients[2], 32766);
  EXPECT_EQ(p->coefficients[3], 0);
  EXPECT_EQ(p->coefficients[15], 0);

  const std::uint8_t three[] = {1, 200, 10};
  const auto q = decode_cn_payload(three);
  EXPECT_EQ(q->count, 2);
  EXPECT_EQ(q->coefficients[0], 200 * 258 - 32766);
  EXPECT_EQ(q->coefficients[2], 0);
}

std::vector<std::int16_t> noise_at(std::uint8_t level, std::size_t n, ComfortNoise* out_state = nullptr) {
  ComfortNoise cn;
  cn.params = CnParams{.level = level};
  std::vector<std::int16_t> out(n);
  comfort_noise(cn, out);
  if (out_state) *out_state = cn;
  return out;
}

TEST(ComfortNoise, FirstSamplesFromTheCallSeed) {
  EXPECT_EQ(noise_at(0, 4), (std::vector<std::int16_t>{-21995, -888, -4133, -15672}));
  EXPECT_EQ(comfort_noise_amplitude(20), 3277);
  EXPECT_EQ(noise_at(20, 4), (std::vector<std::int16_t>{-2200, -89, -413, -1567}));
}

TEST(ComfortNoise, AmplitudeTable) {
  for (int level = 0; level < 128; ++level) {
    EXPECT_EQ(comfort_noise_amplitude(static_cast<std::uint8_t>(level)),
              std::lround(32768 * std::pow(10.0, -level / 20.0)))
        << level;
  }
  EXPECT_EQ(comfort_noise_amplitude(87), 1);
  EXPECT_EQ(comfort_noise_amplitude(96), 1);
  EXPECT_EQ(comfort_noise_amplitude(97), 0);
}

TEST(ComfortNoise, PowerFollowsTheLevel) {
  // The noise is uniform over +-A, so its power sits 10 log10(3) dB below A^2
  // and 20 log10(A / 32768) = -level: the measured level is -level - 4.77 dBov.
  for (std::uint8_t level : {0, 6, 20, 40, 60}) {
    const auto out = noise_at(level, 16000);
    double power = 0;
    for (auto s : out) power += double(s) * s;
    power /= double(out.size());
    const double dbov = 10 * std::log10(power / (32768.0 * 32768.0));
    EXPECT_NEAR(dbov, -level - 10 * std::log10(3.0), 0.25) << int(level);
  }
}

TEST(ComfortNoise, QuietLevels) {
  ComfortNoise cn;
  const auto silent = noise_at(97, 4000, &cn);
  for (auto s : silent) EXPECT_EQ(s, 0);
  EXPECT_NE(cn.seed, kComfortNoiseSeed);  // the generator still ran

  const auto faint = noise_at(96, 4000);
  bool saw[3] = {};
  for (auto s : faint) {
    ASSERT_GE(s, -1);
    ASSERT_LE(s, 1);
    saw[s + 1] = true;
  }
  EXPECT_TRUE(saw[0] && saw[1] && saw[2]);
}

TEST(ComfortNoise, WithoutParametersSilenceAndTheSeedStays) {
  ComfortNoise cn;
  std::vector<std::int16_t> out(160, 5);
  for (int i = 0; i < 3; ++i) comfort_noise(cn, out);
  for (auto s : out) EXPECT_EQ(s, 0);
  EXPECT_EQ(cn.seed, kComfortNoiseSeed);
}

TEST(ComfortNoise, FramesContinueOneStream) {
  ComfortNoise whole;
  whole.params = CnParams{.level = 10};
  ComfortNoise split = whole;
  std::vector<std::int16_t> a(320), b(320);
  comfort_noise(whole, a);
  comfort_noise(split, std::span(b).first(100));
  comfort_noise(split, std::span(b).subspan(100));
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole.seed, split.seed);
}

}  // namespace
}  // namespace tovrek::media
