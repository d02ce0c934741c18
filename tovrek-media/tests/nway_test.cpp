#include "tovrek-media/nway/mixer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrek::media {
namespace {

constexpr uint8_t k8k = 0, k48k = 3;

TEST(NwayLimit, KneeAndEnvelope) {
  struct Case {
    int32_t in;
    int16_t out;
  } fresh[] = {{24000, 24000}, {32767, 28671}, {40000, 29925}, {100000, 31964}, {-40000, -29925}};
  for (const auto& c : fresh) {
    Limiter l;
    EXPECT_EQ(nway_limit(l, c.in), c.out) << c.in;
  }
  Limiter l;
  int16_t last = 0;
  for (int i = 0; i < 48000; ++i) last = nway_limit(l, 32767);
  EXPECT_EQ(last, 24576) << "a sustained peak settles at the ceiling";
  Limiter extreme;
  EXPECT_EQ(nway_limit(extreme, INT32_MIN), -32709);
}

TEST(SampleRing, KeepsTheNewest) {
  SampleRing r(320);
  std::vector<int16_t> many(500);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int16_t>(i);
  r.write(many);
  ASSERT_EQ(r.count(), 320u);
  std::vector<int16_t> out(1);
  r.read(out);
  EXPECT_EQ(out[0], 180);

  SampleRing q(320);
  std::vector<int16_t> first(250), second(200);
  for (size_t i = 0; i < 250; ++i) first[i] = static_cast<int16_t>(i);
  for (size_t i = 0; i < 200; ++i) second[i] = static_cast<int16_t>(1000 + i);
  q.write(first);
  q.write(second);
  ASSERT_EQ(q.count(), 320u);
  q.read(out);
  EXPECT_EQ(out[0], 130) << "the 130 oldest were dropped";
}

TEST(NwayMixer, CapacityFramesAndSlots) {
  EXPECT_EQ(NwayMixer::create(0).error(), NwayError::bad_capacity(0));
  EXPECT_EQ(NwayMixer::create(1025).error(), NwayError::bad_capacity(1025));
  EXPECT_TRUE(NwayMixer::create(1024));

  auto m = NwayMixer::create(2);
  for (size_t f : {80, 160, 320, 480}) {
    auto s = m->add_source(k8k, f);
    ASSERT_TRUE(s) << f;
    ASSERT_TRUE(m->remove_source(*s));
  }
  for (size_t f : {640, 100, 0}) EXPECT_EQ(m->add_source(k8k, f).error(), NwayError::bad_frame(f, k8k)) << f;

  auto a = m->add_source(k8k, 160);
  auto b = m->add_source(k8k, 160);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(m->add_source(k8k, 160).error(), NwayError::no_free_slot(2));
  ASSERT_TRUE(m->remove_source(*a));
  auto again = m->add_source(k8k, 160);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, a->index);
  EXPECT_EQ(again->generation, a->generation + 1);
  EXPECT_EQ(m->push(*a, std::vector<int16_t>(160)).error(), NwayError::no_such_source(a->index, a->generation));
}

TEST(NwayMixer, EachSourceHearsTheOthersButNotItself) {
  auto m = NwayMixer::create(4);
  auto a = m->add_source(k48k, 960);
  auto b = m->add_source(k48k, 960);
  ASSERT_TRUE(a && b);
  std::vector<int16_t> sa(960), sb(960);
  for (size_t i = 0; i < 960; ++i) {
    sa[i] = static_cast<int16_t>(int(i % 200) * 100 - 10000);
    sb[i] = static_cast<int16_t>(20000 - int(i % 97) * 300);
  }
  ASSERT_TRUE(m->push(*a, sa));
  ASSERT_TRUE(m->push(*b, sb));
  nway_mix(*m);
  std::vector<int16_t> heard_a(960), heard_b(960);
  ASSERT_EQ(m->pull(*a, heard_a), 960u);
  ASSERT_EQ(m->pull(*b, heard_b), 960u);
  EXPECT_EQ(heard_a, sb);
  EXPECT_EQ(heard_b, sa);
}

TEST(NwayMixer, ALoneSourceHearsSilenceAndTheTapHearsIt) {
  auto m = NwayMixer::create(1);
  auto a = m->add_source(k48k, 960);
  ASSERT_TRUE(m->tap_start(k48k));
  std::vector<int16_t> s(960, 5000), out(960, 1), tap(960);
  ASSERT_TRUE(m->push(*a, s));
  nway_mix(*m);
  ASSERT_EQ(m->pull(*a, out), 960u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
  ASSERT_EQ(m->tap_read(tap), 960u);
  EXPECT_EQ(tap, s);
  ASSERT_TRUE(m->tap_start(k8k));
  EXPECT_EQ(m->tap_read(tap), 0u) << "a new tap starts empty";
  m->tap_stop();
  EXPECT_FALSE(m->has_tap());
}

TEST(NwayMixer, TalkingStartsAfterTwoLoudBlocksAndStopsAfterTwentyQuietOnes) {
  auto m = NwayMixer::create(2);
  auto a = m->add_source(k8k, 160);
  ASSERT_TRUE(a);
  auto feed = [&](int16_t level) {
    ASSERT_TRUE(m->push(*a, std::vector<int16_t>(160, level)));
    nway_mix(*m);
  };
  feed(328);  // mean power 107584
  EXPECT_FALSE(*m->talking(*a));
  feed(328);
  EXPECT_TRUE(*m->talking(*a));
  ASSERT_EQ(m->talkers().size(), 1u);
  EXPECT_EQ(m->talkers()[0], *a);
  for (int i = 0; i < 19; ++i) feed(163);  // below 26896
  EXPECT_TRUE(*m->talking(*a));
  feed(164);  // at the threshold: the count restarts
  for (int i = 0; i < 19; ++i) feed(163);
  EXPECT_TRUE(*m->talking(*a));
  feed(163);
  EXPECT_FALSE(*m->talking(*a));
  EXPECT_TRUE(m->talkers().empty());
}

TEST(NwayMixer, MutesGainsAndRateConversion) {
  auto m = NwayMixer::create(3);
  auto a = m->add_source(k8k, 160);
  auto b = m->add_source(k48k, 960);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(m->set_output_gain(*b, 16384));
  ASSERT_TRUE(m->set_input_muted(*a, false));
  auto info = m->source_info(*b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->output_gain, 16384u);
  // A constant from the 8 kHz source reaches the 48 kHz one at half gain once
  // the converter has filled.
  std::vector<int16_t> out48(960);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(m->push(*a, std::vector<int16_t>(160, 8000)));
    nway_mix(*m);
    m->pull(*b, out48);
  }
  EXPECT_EQ(out48[959], 4000);
  ASSERT_TRUE(m->set_input_muted(*a, true));
  ASSERT_TRUE(m->push(*a, std::vector<int16_t>(160, 8000)));
  nway_mix(*m);
  m->pull(*b, out48);
  EXPECT_TRUE(std::all_of(out48.begin(), out48.end(), [](int16_t v) { return v == 0; }));
  ASSERT_TRUE(m->set_output_muted(*a, true));
  std::vector<int16_t> out8(160, 1);
  ASSERT_TRUE(m->push(*b, std::vector<int16_t>(960, 3000)));
  nway_mix(*m);
  m->pull(*a, out8);
  EXPECT_TRUE(std::all_of(out8.begin(), out8.end(), [](int16_t v) { return v == 0; }));
}

}  // namespace
}  // namespace tovrek::media
