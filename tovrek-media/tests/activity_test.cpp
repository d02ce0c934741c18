#include "tovrek-media/inband/activity.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "inband_fixtures.hpp"
#include "tovrek-media/inband/beep.hpp"

namespace tovrek::media {
namespace {

using fixtures::Signal;

// A frame of mean power `power` whose sign changes every `run` samples.
std::vector<int16_t> frame_with(size_t n, double power, size_t run) {
  std::vector<int16_t> f(n);
  int16_t a = static_cast<int16_t>(std::lround(std::sqrt(power)));
  for (size_t i = 0; i < n; ++i) f[i] = (i / run) % 2 ? static_cast<int16_t>(-a) : a;
  return f;
}

TEST(FrameClassifier, OneSampleFrameChangesNothing) {
  FrameClassifier c;
  const int16_t one[] = {1000};
  EXPECT_FALSE(c.classify_frame(one));
  EXPECT_FALSE(c.primed());
}

TEST(FrameClassifier, ZeroCrossingsDecideJustAboveTheFloor) {
  FrameClassifier c;
  // The first frame of activity primes the floor with its own power.
  ASSERT_FALSE(c.classify_frame(frame_with(160, 10000, 4)));
  EXPECT_EQ(c.floor(), 10000);
  FrameClassifier slow = c, fast = c;
  // 20 % above the floor: few sign changes is noise, 3/8 or more is activity.
  EXPECT_TRUE(slow.classify_frame(frame_with(160, 12000, 4)));
  EXPECT_FALSE(fast.classify_frame(frame_with(160, 12000, 2)));
  EXPECT_FALSE(fast.classify_frame(frame_with(160, 40000, 4))) << "well above the floor";
}

TEST(FrameClassifier, HangoverHoldsActivityAndTheFloorAdapts) {
  FrameClassifier c(320);
  EXPECT_FALSE(c.classify_frame(frame_with(160, 1000000, 2)));
  EXPECT_FALSE(c.classify_frame(frame_with(160, 100, 8))) << "hangover still running";
  EXPECT_TRUE(c.classify_frame(frame_with(160, 100, 8)));
  int64_t before = c.floor();
  c.classify_frame(frame_with(160, 100, 8));
  EXPECT_LT(c.floor(), before) << "the floor falls toward quieter noise";
  for (int i = 0; i < 500; ++i) c.classify_frame(std::vector<int16_t>(160, 0));
  EXPECT_EQ(c.floor(), 25);
}

AmdVerdict run_amd(const Signal& s) {
  AnsweringMachineDetector d(s.rate() == 16000, AmdConfig{});
  std::optional<AmdVerdict> v;
  std::span<const int16_t> all(s.samples());
  for (size_t i = 0; i < all.size() && !v; i += 80) v = d.push(all.subspan(i, std::min<size_t>(80, all.size() - i)));
  EXPECT_TRUE(v.has_value());
  return v.value_or(AmdVerdict{});
}

TEST(AnsweringMachineDetector, Verdicts) {
  using V = AmdVerdict::Verdict;
  using R = AmdVerdict::Reason;
  {
    Signal s(8000);
    s.noise(300, 20).tones(400, {{300, -15}, {900, -20}}).noise(1000, 20);
    auto v = run_amd(s);
    EXPECT_EQ(v.verdict, V::Human);
    EXPECT_EQ(v.reason, R::ShortGreeting);
    EXPECT_EQ(v.words, 1u);
    EXPECT_NEAR(double(v.greeting_ms), 400, 20);
  }
  {
    Signal s(8000);
    s.noise(300, 20);
    for (int i = 0; i < 5; ++i) s.tones(150, {{300, -15}, {900, -20}}).noise(100, 20);
    auto v = run_amd(s);
    EXPECT_EQ(v.verdict, V::Machine);
    EXPECT_EQ(v.reason, R::TooManyWords);
    EXPECT_EQ(v.words, 5u);
  }
  {
    Signal s(8000);
    s.noise(300, 20).tones(2000, {{300, -15}, {900, -20}});
    auto v = run_amd(s);
    EXPECT_EQ(v.verdict, V::Machine);
    EXPECT_EQ(v.reason, R::LongGreeting);
  }
  {
    Signal s(8000);
    s.noise(4000, 20);
    auto v = run_amd(s);
    EXPECT_EQ(v.verdict, V::NotSure);
    EXPECT_EQ(v.reason, R::InitialSilence);
    EXPECT_EQ(v.initial_silence_ms, 3000u);
    EXPECT_EQ(v.after, 3000u * 8);
  }
}

TEST(AnsweringMachineDetector, SpeechMustStandAboveTheFloor) {
  // A floor of 961 (amplitude 31): 6 dB above it is 3825.8, so amplitude 61
  // (power 3721) is silence and 63 (power 3969) is speech.
  AmdConfig cfg;
  cfg.min_word_ms = 10;
  for (auto [power, speech] : {std::pair{3721.0, false}, std::pair{3969.0, true}}) {
    AnsweringMachineDetector d(false, cfg);
    for (int i = 0; i < 20; ++i) d.push(frame_with(80, 961, 4));
    // Alternating every sample: never noise-like, so only the floor test decides.
    std::optional<AmdVerdict> v;
    for (int i = 0; i < 100 && !v; ++i) v = d.push(frame_with(80, power, 1));
    for (int i = 0; i < 400 && !v; ++i) v = d.push(frame_with(80, 961, 4));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->words > 0, speech) << power;
  }
}

std::vector<BeepReport> beeps_in(const Signal& s) {
  BeepDetector d(s.rate() == 16000, BeepConfig{});
  std::vector<BeepReport> out;
  d.push(s.samples(), out);
  return out;
}

TEST(BeepDetector, FindsABeepWithItsFrequencyAndLength) {
  for (uint32_t rate : {8000u, 16000u}) {
    Signal s(rate);
    s.noise(300, 30).tones(500, {{1000, -20}}).noise(300, 30);
    auto b = beeps_in(s);
    ASSERT_EQ(b.size(), 1u) << rate;
    EXPECT_GE(b[0].frequency_hz, 999u);
    EXPECT_LE(b[0].frequency_hz, 1000u);
    const double frame = rate / 100.0;
    EXPECT_NEAR(double(b[0].end - b[0].start), 0.5 * rate, frame) << rate;
  }
}

TEST(BeepDetector, RefusesShortLongAndGlidingTones) {
  Signal short_beep(8000), long_beep(8000), glide(8000);
  short_beep.noise(200, 30).tones(100, {{1000, -20}}).noise(200, 30);
  long_beep.noise(200, 30).tones(3300, {{1000, -20}}).noise(200, 30);
  EXPECT_TRUE(beeps_in(short_beep).empty());
  EXPECT_TRUE(beeps_in(long_beep).empty());
  // Steps of 3 % every 200 ms split into separate beeps.
  glide.noise(200, 30).tones(200, {{800, -20}}).tones(200, {{824, -20}}).tones(200, {{849, -20}}).noise(200, 30);
  auto b = beeps_in(glide);
  EXPECT_GE(b.size(), 2u);
}

}  // namespace
}  // namespace tovrek::media
