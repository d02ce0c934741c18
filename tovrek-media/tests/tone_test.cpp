#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "peers.hpp"
#include "tovrek-media/levels.hpp"
#include "tovrek-media/tone/dtmf_generator.hpp"
#include "tovrek-media/tone/tone_generator.hpp"

namespace tovrek::media {
namespace {

constexpr char kToneKeys[] = "0123456789*#ABCD";

std::vector<std::int16_t> render_digits(const std::vector<std::uint8_t>& digits, std::uint32_t rate,
                                        std::uint32_t duration_ms) {
  DtmfToneGenerator gen(rate);
  std::vector<std::int16_t> out;
  std::int16_t frame[160];
  for (auto d : digits) {
    EXPECT_TRUE(gen.start(d));
    gen.set_duration(duration_ms);
    while (!gen.finished()) {
      const std::size_t n = gen.render(frame);
      out.insert(out.end(), frame, frame + n);
    }
  }
  return out;
}

TEST(DtmfTone, DigitOneAt8000Hz) {
  DtmfToneGenerator gen(8000);
  ASSERT_TRUE(gen.start(1));
  gen.set_duration(100);
  EXPECT_EQ(gen.on, 800u);
  EXPECT_EQ(gen.total, 1280u);
  std::vector<std::int16_t> out(2000, 7);
  EXPECT_EQ(gen.render(out), 1280u);
  EXPECT_EQ(out[0], 0);  // a fresh oscillator starts at phase zero
  EXPECT_TRUE(std::any_of(out.begin() + 1, out.begin() + 800, [](auto s) { return s != 0; }));
  EXPECT_TRUE(std::all_of(out.begin() + 800, out.begin() + 1280, [](auto s) { return s == 0; }));
  EXPECT_EQ(out[1280], 7);
  EXPECT_EQ(gen.render(out), 0u);
}

TEST(DtmfTone, RefusesCodesAboveFifteen) {
  DtmfToneGenerator gen(8000);
  ASSERT_TRUE(gen.start(5));
  gen.set_duration(40);
  std::int16_t some[10];
  gen.render(some);
  EXPECT_FALSE(gen.start(16));
  EXPECT_EQ(gen.produced, 10u);  // unchanged
}

TEST(DtmfTone, MillisecondsCountWholeSamplesPerMillisecond) {
  DtmfToneGenerator gen(44100);
  gen.set_duration(100);
  EXPECT_EQ(gen.on, 4400u);
  EXPECT_EQ(gen.total, 7040u);
  const auto beep = TonePlan::single(48000, 10, 5, 440, -10);
  ASSERT_EQ(beep.plan().segments.size(), 1u);
  EXPECT_EQ(beep.plan().segments[0].on, 480u);
  EXPECT_EQ(beep.plan().segments[0].off, 240u);
}

TEST(DtmfTonePeer, SpandspDetectsEveryDigit) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  for (std::uint32_t duration : {100u, 50u}) {
    std::vector<std::uint8_t> digits;
    for (std::uint8_t d = 0; d < 16; ++d) digits.push_back(d);
    std::vector<std::int16_t> audio(800, 0);  // lead-in silence
    const auto tones = render_digits(digits, 8000, duration);
    audio.insert(audio.end(), tones.begin(), tones.end());
    audio.insert(audio.end(), 1600, 0);

    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    ASSERT_NE(rx, nullptr);
    for (std::size_t i = 0; i < audio.size(); i += 160) {
      dtmf_rx(rx, audio.data() + i, static_cast<int>(std::min<std::size_t>(160, audio.size() - i)));
    }
    char got[64] = {};
    const std::size_t n = dtmf_rx_get(rx, got, sizeof got - 1);
    dtmf_rx_free(rx);
    EXPECT_EQ(std::string(got, n), kToneKeys) << duration << " ms digits";
  }
#endif
}

TEST(ToneLevels, MinusTenDbm0Peak) {
  EXPECT_NEAR(dbm0_to_amplitude(-10), 7219, 0.5);
  // 2000 Hz at 8000 Hz reaches the crest every fourth sample.
  auto gen = TonePlan::single(8000, 100, 0, 2000, -10);
  std::vector<std::int16_t> out(800);
  gen.next_block(out);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), std::lround(dbm0_to_amplitude(-10)));
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -std::lround(dbm0_to_amplitude(-10)));
}

TEST(ToneLevels, TwoFullLevelTonesClamp) {
  TonePlan plan{{ToneSegment{{697, 1209}, 8000, 0}}};
  ToneGenerator gen(8000, plan, 0);
  std::vector<std::int16_t> out(8000);
  gen.next_block(out);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

TEST(ToneGenerator, ConsentBeepCycleAndPhase) {
  // 200 ms every 15 s at 8000 Hz: 1600 samples of tone, 118400 of silence.
  auto beep = TonePlan::single(8000, 200, 15000 - 200, 1400, -20);
  std::vector<std::int16_t> cycle(120000);
  beep.next_block(cycle);
  EXPECT_TRUE(std::any_of(cycle.begin(), cycle.begin() + 1600, [](auto s) { return s != 0; }));
  EXPECT_TRUE(std::all_of(cycle.begin() + 1600, cycle.end(), [](auto s) { return s == 0; }));
  EXPECT_EQ(beep.segment(), 0u);
  EXPECT_EQ(beep.position(), 0u);

  // The second beep continues the oscillator where the first one stopped.
  std::vector<std::int16_t> second(1600);
  beep.next_block(second);
  auto steady = TonePlan::single(8000, 400, 0, 1400, -20);
  std::vector<std::int16_t> both(3200);
  steady.next_block(both);
  EXPECT_EQ(std::vector<std::int16_t>(cycle.begin(), cycle.begin() + 1600),
            std::vector<std::int16_t>(both.begin(), both.begin() + 1600));
  EXPECT_EQ(second, std::vector<std::int16_t>(both.begin() + 1600, both.end()));
}

TEST(ToneGenerator, SegmentChangesRetuneOnlyWhatChanged) {
  TonePlan plan{{ToneSegment{{1000}, 80, 0}, ToneSegment{{1000, 2600}, 80, 0}}};
  ToneGenerator gen(8000, plan, -10);
  std::vector<std::int16_t> out(320);
  gen.next_block(out);
  auto lone = TonePlan::single(8000, 40, 0, 1000, -10);
  std::vector<std::int16_t> ref(320);
  lone.next_block(ref);
  // The first segment is the lone tone; the second keeps its 1000 Hz phase and
  // adds 2600 Hz from phase zero, so its first sample is still the lone tone's.
  for (int i = 0; i < 80; ++i) EXPECT_EQ(out[i], ref[i]) << i;
  EXPECT_EQ(out[80], ref[80]);
  EXPECT_NE(std::vector<std::int16_t>(out.begin() + 80, out.begin() + 160),
            std::vector<std::int16_t>(ref.begin() + 80, ref.begin() + 160));
  // Back in the first segment the 2600 Hz oscillator is silent again.
  for (int i = 160; i < 240; ++i) EXPECT_EQ(out[i], ref[i]) << i;
}

TEST(ToneGenerator, EmptyPlanIsSilence) {
  ToneGenerator gen(8000, TonePlan{}, -10);
  std::vector<std::int16_t> out(50, 3);
  gen.next_block(out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto s) { return s == 0; }));
}

TEST(ToneSample, RoundsHalfAwayFromZeroAndHandlesNotANumber) {
  EXPECT_EQ(tone_sample(2.5), 3);
  EXPECT_EQ(tone_sample(-2.5), -3);
  EXPECT_EQ(tone_sample(0.49999999999999994), 0);
  EXPECT_EQ(tone_sample(1e9), 32767);
  EXPECT_EQ(tone_sample(-1e9), -32768);
  EXPECT_EQ(tone_sample(NAN), 0);
}

}  // namespace
}  // namespace tovrek::media
