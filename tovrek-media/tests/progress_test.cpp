#include "tovrek-media/inband/progress.hpp"

#include <gtest/gtest.h>

#include "inband_fixtures.hpp"
#include "peers.hpp"

namespace tovrek::media {
namespace {

using fixtures::Signal;

struct Heard {
  std::vector<std::pair<ToneReport, size_t>> tones;  // report, samples fed when it arose
  std::vector<SpecialInformationReport> sit;
};

Heard listen(const Signal& s, ToneRegion region, uint32_t cycles = 1) {
  ToneDetectorConfig cfg;
  cfg.cycles = cycles;
  ProgressDetector d(s.rate() == 16000, region_table(region), cfg);
  Heard h;
  std::vector<ProgressReport> reports;
  const size_t frame = s.rate() / 50;
  std::span<const int16_t> all(s.samples());
  for (size_t i = 0; i < all.size(); i += frame) {
    d.push(all.subspan(i, std::min(frame, all.size() - i)), reports);
    for (auto& r : reports) {
      if (auto* t = std::get_if<ToneReport>(&r)) h.tones.emplace_back(*t, i + frame);
      if (auto* sit = std::get_if<SpecialInformationReport>(&r)) h.sit.push_back(*sit);
    }
    reports.clear();
  }
  return h;
}

TEST(ProgressDetector, EuropeanGroupsShareOneBin) {
  ProgressDetector d(false, region_table(ToneRegion::Europe), {});
  EXPECT_EQ(d.group_count(), 1u);
  ProgressDetector na(false, region_table(ToneRegion::NorthAmerica), {});
  EXPECT_EQ(na.group_count(), 4u);
}

TEST(ProgressDetector, EuropeanRingbackAfterWholeCycles) {
  Signal s(8000);
  s.silence(200);
  for (int i = 0; i < 3; ++i) s.tones(1000, {{425, -15}}).silence(4000);
  for (uint32_t cycles : {1u, 2u}) {
    auto h = listen(s, ToneRegion::Europe, cycles);
    ASSERT_EQ(h.tones.size(), 1u) << cycles;
    EXPECT_EQ(h.tones[0].first.tone, Tone::Ringback);
    EXPECT_NEAR(double(h.tones[0].first.at), 200 * 8, 80) << "at the first burst's start";
    // Reported once the (cycles + 1)th burst has ended.
    double burst_end = (200 + (cycles + 1) * 5000 - 4000) * 8.0;
    EXPECT_GT(double(h.tones[0].second), burst_end) << cycles;
    EXPECT_LT(double(h.tones[0].second), burst_end + 200 * 8) << cycles;
  }
}

TEST(ProgressDetector, DialToneOnceAfterTwoAndAHalfSeconds) {
  for (uint32_t rate : {8000u, 16000u}) {
    Signal s(rate);
    s.silence(100).tones(6000, {{350, -17}, {440, -17}});
    auto h = listen(s, ToneRegion::NorthAmerica);
    ASSERT_EQ(h.tones.size(), 1u) << rate;
    EXPECT_EQ(h.tones[0].first.tone, Tone::Dial);
    EXPECT_NEAR(double(h.tones[0].first.at), 100.0 * rate / 1000, 0.02 * rate);
    EXPECT_NEAR(double(h.tones[0].second), 2600.0 * rate / 1000, 0.1 * rate);
  }
}

TEST(ProgressDetector, UnevenPairIsNoTone) {
  Signal s(8000);
  s.tones(4000, {{350, -15}, {440, -27}});
  EXPECT_TRUE(listen(s, ToneRegion::NorthAmerica).tones.empty());
}

TEST(ProgressDetector, BusyCadence) {
  Signal s(8000);
  s.silence(100);
  for (int i = 0; i < 4; ++i) s.tones(500, {{480, -20}, {620, -20}}).silence(500);
  auto h = listen(s, ToneRegion::NorthAmerica);
  ASSERT_FALSE(h.tones.empty());
  EXPECT_EQ(h.tones[0].first.tone, Tone::Busy);
}

TEST(CadenceMatches, ToleranceHasAFloor) {
  ToneDetectorConfig cfg;
  const std::pair<uint32_t, uint32_t> short_cadence[] = {{100, 100}};
  const std::pair<uint32_t, uint32_t> long_cadence[] = {{500, 500}};
  struct Case {
    std::span<const std::pair<uint32_t, uint32_t>> cadence;
    double on_ms;
    bool match;
  } cases[] = {{short_cadence, 60, true},  {short_cadence, 140, true}, {short_cadence, 59, false},
               {short_cadence, 141, false}, {long_cadence, 400, true}, {long_cadence, 600, true},
               {long_cadence, 399, false},  {long_cadence, 601, false}};
  for (const auto& c : cases) {
    SegmentRing ring;
    const double e = double(c.cadence[0].first);
    push_segment(ring, 0, e * 8);
    push_segment(ring, e * 8, e * 8);
    push_segment(ring, 2 * e * 8, c.on_ms * 8);
    EXPECT_EQ(cadence_matches(ring, c.cadence, cfg, 8).has_value(), c.match) << e << " " << c.on_ms;
  }
}

TEST(CadenceMatches, RingKeepsEighteenAndMatchesAtMostFourCyclesOfTwoPairs) {
  SegmentRing ring;
  for (int i = 0; i < 30; ++i) push_segment(ring, i, 10);
  EXPECT_LE(ring.segments.size(), SegmentRing::kHeld);
  EXPECT_EQ(ring.segments.back().start, 29);
  // Two pairs, four cycles: 17 segments, which still fit.
  const std::pair<uint32_t, uint32_t> two[] = {{200, 200}, {200, 4400}};
  SegmentRing r;
  double t = 0;
  for (int c = 0; c < 5; ++c)
    for (double ms : {200.0, 200.0, 200.0, 4400.0}) {
      push_segment(r, t, ms * 8);
      t += ms * 8;
    }
  push_segment(r, t, 200 * 8);
  ToneDetectorConfig cfg;
  cfg.cycles = 4;
  EXPECT_TRUE(cadence_matches(r, two, cfg, 8).has_value());
}

TEST(ProgressDetector, SpecialInformationTone) {
  Signal s(8000);
  s.silence(100).tones(330, {{950, -15}}).tones(330, {{1400, -15}}).tones(330, {{1800, -15}}).silence(300);
  auto h = listen(s, ToneRegion::Europe);
  ASSERT_EQ(h.sit.size(), 1u);
  const auto& r = h.sit[0];
  EXPECT_NEAR(r.frequencies_hz[0], 950, 2);
  EXPECT_NEAR(r.frequencies_hz[1], 1400, 2);
  EXPECT_NEAR(r.frequencies_hz[2], 1800, 2);
  for (uint32_t len : r.lengths_ms) EXPECT_NEAR(double(len), 330, 15);
  EXPECT_NEAR(double(r.at), 800, 60);

  Signal wrong_order(8000), short_segment(8000);
  wrong_order.silence(100).tones(330, {{1400, -15}}).tones(330, {{950, -15}}).tones(330, {{1800, -15}}).silence(300);
  short_segment.silence(100).tones(330, {{950, -15}}).tones(200, {{1400, -15}}).tones(330, {{1800, -15}}).silence(300);
  EXPECT_TRUE(listen(wrong_order, ToneRegion::Europe).sit.empty());
  EXPECT_TRUE(listen(short_segment, ToneRegion::Europe).sit.empty());
}

// Segments back to back, as exchanges send them: each change falls inside a
// hop that then holds both tones at one level. The lengths come out to the
// millisecond.
TEST(ProgressDetector, SpecialInformationToneBackToBack) {
  for (uint32_t rate : {8000u, 16000u}) {
    Signal s(rate);
    s.silence(100).tones(276, {{950, -15}}).tones(380, {{1400, -15}}).tones(380, {{1800, -15}}).silence(300);
    auto h = listen(s, ToneRegion::Europe);
    ASSERT_EQ(h.sit.size(), 1u) << rate;
    EXPECT_EQ(h.sit[0].lengths_ms, (std::array<uint32_t, 3>{276, 380, 380})) << rate;
    EXPECT_NEAR(double(h.sit[0].at), 100.0 * rate / 1000, 2) << rate;
  }
}

#if defined(TOVREK_HAVE_SPANDSP)
// `ms` of one tone from spandsp's generator, its phase starting afresh.
std::vector<int16_t> spandsp_tone(double hz, int level_dbm0, int ms) {
  tone_gen_descriptor_t* desc =
      tone_gen_descriptor_init(nullptr, static_cast<int>(std::lround(hz)), level_dbm0, 0, 0, ms, 0, 0, 0, false);
  tone_gen_state_t* gen = tone_gen_init(nullptr, desc);
  std::vector<int16_t> out(static_cast<size_t>(ms) * 8 + 160);
  out.resize(static_cast<size_t>(tone_gen(gen, out.data(), static_cast<int>(out.size()))));
  tone_gen_free(gen);
  tone_gen_descriptor_free(desc);
  return out;
}
#endif

// The tones exchanges send, off our nominal frequencies (each segment at its
// low or high frequency, 276 or 380 ms long) and made by another generator:
// every length within a millisecond.
TEST(ProgressDetectorPeer, SpecialInformationToneFromSpandsp) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  struct Case {
    std::array<double, 3> hz;
    std::array<int, 3> ms;
  } cases[] = {
      {{913.8, 1370.6, 1776.7}, {276, 276, 380}},
      {{985.2, 1370.6, 1776.7}, {380, 276, 380}},
      {{913.8, 1428.5, 1776.7}, {276, 380, 380}},
      {{985.2, 1428.5, 1776.7}, {380, 380, 380}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> audio(800, 0);
    for (size_t i = 0; i < 3; ++i) {
      const auto tone = spandsp_tone(c.hz[i], -13, c.ms[i]);
      ASSERT_EQ(tone.size(), size_t(c.ms[i]) * 8);
      audio.insert(audio.end(), tone.begin(), tone.end());
    }
    audio.insert(audio.end(), 2400, 0);
    ProgressDetector d(false, region_table(ToneRegion::NorthAmerica), {});
    std::vector<ProgressReport> reports;
    for (size_t i = 0; i < audio.size(); i += 160)
      d.push(std::span<const int16_t>(audio).subspan(i, std::min<size_t>(160, audio.size() - i)), reports);
    ASSERT_EQ(reports.size(), 1u) << c.hz[0] << " " << c.ms[0];
    const auto* sit = std::get_if<SpecialInformationReport>(&reports[0]);
    ASSERT_NE(sit, nullptr);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(double(sit->lengths_ms[i]), c.ms[i], 1) << c.hz[i] << " Hz, " << c.ms[i] << " ms";
      EXPECT_NEAR(sit->frequencies_hz[i], c.hz[i], 2) << c.hz[i] << " Hz";
    }
    EXPECT_NEAR(double(sit->at), 800, 2);
  }
#endif
}

}  // namespace
}  // namespace tovrek::media
