#include "tovrek-audio/gain_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tovrek::audio {
namespace {

std::vector<int16_t> applied(GainMeter& m, std::vector<int16_t> block) {
  m.apply(block);
  return block;
}

TEST(GainToQ8, RoundsHalvesAwayAndLimitsToFourTimesUnity) {
  struct Case {
    float factor;
    uint16_t q8;
  } cases[] = {{1.0f, 256}, {0.75f, 192}, {0.1f, 26}, {0.001953125f, 1}, {0.0019f, 0},
               {4.0f, 1024}, {5.0f, 1024}, {-0.5f, 0}, {1e9f, 1024}, {std::numeric_limits<float>::infinity(), 1024},
               {-std::numeric_limits<float>::infinity(), 0}, {std::nanf(""), 0}};
  for (auto& c : cases) EXPECT_EQ(gain_to_q8(c.factor), c.q8) << c.factor;
}

TEST(MeterWindow, IsHundredMillisecondsWithTheDivisionFirst) {
  EXPECT_EQ(meter_window_for_rate(48000), 4800u);
  EXPECT_EQ(meter_window_for_rate(16000), 1600u);
  EXPECT_EQ(meter_window_for_rate(8000), 800u);
  EXPECT_EQ(meter_window_for_rate(44100), 4400u);
  EXPECT_EQ(meter_window_for_rate(999), 100u);
  EXPECT_EQ(meter_window_for_rate(0), 100u);
}

TEST(GainMeter, UnityLeavesSamplesAndDoubleSaturates) {
  GainMeter m(800);
  EXPECT_EQ(applied(m, {0, 1, -1, 20000, -20000, 32767, -32768}),
            (std::vector<int16_t>{0, 1, -1, 20000, -20000, 32767, -32768}));
  m.set_gain(512);
  EXPECT_EQ(applied(m, {20000, -20000, 100, -100}), (std::vector<int16_t>{32767, -32768, 200, -200}));
}

TEST(GainMeter, HalfGainShiftsTowardNegativeInfinity) {
  GainMeter m(800, 128);
  EXPECT_EQ(applied(m, {1, -1, 3, -3, 32767, -32768}), (std::vector<int16_t>{0, -1, 1, -2, 16383, -16384}));
}

TEST(GainMeter, MostNegativeSampleAtUnityReadsFullScale) {
  GainMeter m(800);
  applied(m, {-32768});
  EXPECT_EQ(m.level(), 32768);
}

TEST(GainMeter, MuteSilencesAndTheLevelFadesAfterTwoWindows) {
  GainMeter m(100);
  applied(m, std::vector<int16_t>(50, 1000));
  EXPECT_EQ(m.level(), 1000);
  m.set_muted(true);
  EXPECT_EQ(applied(m, std::vector<int16_t>(40, 1000)), std::vector<int16_t>(40, 0));
  EXPECT_EQ(m.level(), 1000);  // the window still holds the old peak
  applied(m, std::vector<int16_t>(10, 1000));  // completes the first window
  EXPECT_EQ(m.level(), 1000);  // now the last window's peak
  applied(m, std::vector<int16_t>(100, 1000));  // a whole window of silence
  EXPECT_EQ(m.level(), 0);
  m.set_muted(false);
  EXPECT_EQ(applied(m, {7}), std::vector<int16_t>{7});
}

TEST(GainMeter, ZeroWindowBecomesOne) {
  GainMeter m(0);
  EXPECT_EQ(m.window(), 1u);
  m.set_window(0);
  EXPECT_EQ(m.window(), 1u);
  m.set_window(4800);
  EXPECT_EQ(m.window(), 4800u);
}

TEST(GainMeter, ABlockPastTheWindowCompletesItOnceAndCarriesNothing) {
  GainMeter m(800);
  std::vector<int16_t> block(960, 0);
  block[900] = 5000;  // beyond the window's end, still this window's peak
  m.apply(block);
  EXPECT_EQ(m.counted(), 0u);
  EXPECT_EQ(m.level(), 5000);
  applied(m, std::vector<int16_t>(799, 10));
  EXPECT_EQ(m.counted(), 799u);
  EXPECT_EQ(m.level(), 5000);
  applied(m, std::vector<int16_t>(1, 10));
  EXPECT_EQ(m.level(), 10);
}

TEST(GainMeter, CountsTheGivenLengthNotTheSamplesApplied) {
  GainMeter m(480);
  std::vector<int16_t> got(100, 300);
  m.apply(got, 480);  // a render slice of 480 frames with 100 samples to play
  EXPECT_EQ(m.counted(), 0u);
  EXPECT_EQ(m.level(), 300);
  m.apply({}, uint64_t{1} << 33);  // past 32 bits: completes the window
  EXPECT_EQ(m.counted(), 0u);
  EXPECT_EQ(m.level(), 0);
}

TEST(GainMeter, ResetClearsTheLevelAndKeepsGainMuteAndWindow) {
  GainMeter m(800, 300);
  m.set_muted(true);
  m.set_muted(false);
  applied(m, {1000});
  ASSERT_GT(m.level(), 0);
  m.set_muted(true);
  m.reset();
  EXPECT_EQ(m.level(), 0);
  EXPECT_EQ(m.counted(), 0u);
  EXPECT_EQ(m.gain(), 300);
  EXPECT_TRUE(m.muted());
  EXPECT_EQ(m.window(), 800u);
}

TEST(MeterTap, MetersEachSideAtItsRateAndResetsBothWhenReleased) {
  auto send = make_gain_meter(1);
  auto receive = make_gain_meter(1);
  receive->set_gain(512);
  {
    MeterTap tap(send, receive);
    std::vector<int16_t> in(160, 1000);
    tap.meter_receive(in, 8000);
    EXPECT_EQ(in[0], 2000);
    EXPECT_EQ(receive->window(), 800u);
    EXPECT_EQ(shared_meter_level(receive), 2000);
    std::vector<int16_t> out(320, -500);
    shared_meter_set_muted(send, true);
    tap.meter_send(out, 16000);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(send->window(), 1600u);
    shared_meter_set_muted(send, false);
    tap.meter_send(out = std::vector<int16_t>(320, -500), 16000);
    EXPECT_EQ(shared_meter_level(send), 500);
  }
  EXPECT_EQ(send->level(), 0);
  EXPECT_EQ(receive->level(), 0);
  EXPECT_EQ(receive->gain(), 512);
}

}  // namespace
}  // namespace tovrek::audio
