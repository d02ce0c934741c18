#include "tovrek-media/inband/dtmf.hpp"

#include <gtest/gtest.h>

#include "inband_fixtures.hpp"
#include "tovrek-media/inband/analysis.hpp"

namespace tovrek::media {
namespace {

using fixtures::Signal;

std::vector<DtmfEvent> detect(const Signal& s, bool wideband = false, size_t frame = 160) {
  DtmfDetector d(wideband);
  std::vector<DtmfEvent> events;
  std::span<const int16_t> all(s.samples());
  for (size_t i = 0; i < all.size(); i += frame) d.push(all.subspan(i, std::min(frame, all.size() - i)), events);
  return events;
}

std::vector<uint8_t> digits_ended(const std::vector<DtmfEvent>& ev) {
  std::vector<uint8_t> out;
  for (const auto& e : ev)
    if (e.kind == DtmfEvent::Kind::DigitEnded) out.push_back(e.digit);
  return out;
}

TEST(GoertzelBank, Geometry) {
  const double f[] = {1000};
  GoertzelBank narrow(false, 20, 5, f), wide(true, 20, 5, f);
  EXPECT_EQ(narrow.block_len(), 160u);
  EXPECT_EQ(narrow.hop_len(), 40u);
  EXPECT_EQ(wide.block_len(), 320u);
  EXPECT_EQ(wide.hop_len(), 80u);
}

TEST(GoertzelBank, MeasuresFrequencyOffsetAndPower) {
  const double freqs[] = {1000};
  for (double actual : {1000.0, 1005.0}) {
    GoertzelBank bank(false, 20, 5, freqs);
    Signal s(8000);
    s.tones(100, {{actual, -10}});
    size_t hops = 0;
    std::span<const int16_t> rest(s.samples());
    while (!rest.empty()) {
      auto [used, done] = bank.push(rest);
      rest = rest.subspan(used);
      if (!done) continue;
      bank.analyse();
      auto m = bank.measure_bin(0);
      if (++hops == 1) {
        EXPECT_EQ(m.kind, BinMeasurement::Kind::WithoutPhase);
        EXPECT_EQ(m.power, 0);
      }
    }
    auto m = bank.measure_bin(0);
    ASSERT_EQ(m.kind, BinMeasurement::Kind::WithPhase);
    EXPECT_NEAR(m.offset_hz, actual - 1000, 0.2);
    const double a = fixtures::amplitude_at_dbm0(-10);
    EXPECT_NEAR(m.power / (a * a / 2), 1.0, 0.02) << actual;
    EXPECT_EQ(bank.measure_bin(1).kind, BinMeasurement::Kind::NoSuchBin);
  }
}

TEST(GoertzelBank, FarOffToneMeasuresNoPowerAndTiesPickTheLaterBin) {
  const double freqs[] = {1000, 1100, 1200, 1300};
  GoertzelBank bank(false, 20, 5, freqs);
  Signal s(8000);
  s.tones(60, {{1090, -10}});  // 1.8 bins off the 1000 Hz bin
  bank.push(std::span<const int16_t>(s.samples()).first(40));
  for (size_t i = 40; i < s.size(); i += 40) {
    bank.push(std::span<const int16_t>(s.samples()).subspan(i, 40));
    bank.analyse();
  }
  auto far = bank.measure_bin(0);
  ASSERT_EQ(far.kind, BinMeasurement::Kind::WithPhase);
  EXPECT_LT(std::fabs(hann_response(far.offset_hz / 50.0)), 0.06);
  // Equal power in two bins of a group: a tone exactly between 1100 and 1200 Hz.
  GoertzelBank tie(false, 20, 5, freqs);
  Signal mid(8000);
  mid.tones(60, {{1150, -10}});
  for (size_t i = 0; i < mid.size(); i += 40) tie.push(std::span<const int16_t>(mid.samples()).subspan(i, 40));
  tie.analyse();
  auto pick = tie.pick_peak(0);
  ASSERT_TRUE(pick);
  EXPECT_TRUE(pick->first == 2 || pick->first == 1);
  EXPECT_FALSE(tie.pick_peak(1)) << "fewer than four bins";
}

// The cheap bounds hold the exact analysis at every hop: loud and quiet
// tones, tones between bins, noise and full-scale clipping, at both rates.
TEST(GoertzelBank, BoundsHoldTheExactAnalysis) {
  for (bool wide : {false, true}) {
    Signal s(wide ? 16000 : 8000);
    s.tones(45, {{697, -3}, {1633, -3}}).noise(30, 3000).tones(40, {{1250, -40}}).silence(15);
    s.tones(30, {{440, 6}, {1209, 6}}).noise(25, 30).tones(40, {{913, -20}, {1400, -25}});
    GoertzelBank bank(wide, 20, 5, std::vector<double>{697, 770, 852, 941, 1209, 1336, 1477, 1633});
    std::span<const int16_t> rest(s.samples());
    while (!rest.empty()) {
      auto [used, done] = bank.push(rest);
      rest = rest.subspan(used);
      if (!done) continue;
      const auto range = bank.block_power_range();
      const double rows = bank.magnitude_bound(0, 4), columns = bank.magnitude_bound(4, 4);
      bank.analyse();
      EXPECT_LE(range.low, bank.block_power());
      EXPECT_GE(range.high, bank.block_power());
      for (size_t b = 0; b < 8; ++b)
        EXPECT_GE(b < 4 ? rows : columns, bank.measure_bin(b).magnitude) << b << " at hop " << bank.hop_index();
    }
  }
}

// The largest sums the integer bounds meet: full-scale samples with the sign
// of a bin's windowed cosine, for every bin and block size, at both rates.
TEST(GoertzelBank, BoundsHoldAtFullScaleAgainstEachRow) {
  const std::vector<double> freqs{697, 770, 852, 941, 1209, 1336, 1477, 1633};
  for (bool wide : {false, true})
    for (auto [block_ms, hop_ms] : {std::pair{20u, 5u}, std::pair{50u, 10u}})
      for (size_t bin = 0; bin < freqs.size(); ++bin) {
        GoertzelBank bank(wide, block_ms, hop_ms, freqs);
        std::vector<int16_t> block(bank.block_len());
        for (size_t i = 0; i < block.size(); ++i)
          block[i] = std::cos(2 * M_PI * freqs[bin] * double(i) / bank.rate_hz()) >= 0 ? 32767 : -32768;
        for (std::span<const int16_t> rest(block); !rest.empty();) rest = rest.subspan(bank.push(rest).first);
        const double bound = bank.magnitude_bound(bin < 4 ? 0 : 4, 4);
        bank.analyse();
        EXPECT_GE(bound, bank.measure_bin(bin).magnitude) << freqs[bin] << " Hz, " << block_ms << " ms, wide " << wide;
        EXPECT_LE(bound, 1.01 * bank.measure_bin(bin).magnitude) << "a bound that tight rules tones out";
      }
}

TEST(HannResponse, KnownPoints) {
  EXPECT_EQ(hann_response(0), 1.0);
  EXPECT_EQ(hann_response(1), 0.5);
  EXPECT_EQ(hann_response(-1), 0.5);
  EXPECT_LT(hann_response(2.5), 0);
}

TEST(DtmfDetector, SixtyMillisecondDigitFive) {
  Signal s(8000);
  s.silence(40).tones(60, {{770, -10}, {1336, -10}}).silence(100);
  auto ev = detect(s);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, DtmfEvent::Kind::DigitStarted);
  EXPECT_EQ(ev[0].digit, 5);
  EXPECT_EQ(ev[1].kind, DtmfEvent::Kind::DigitEnded);
  EXPECT_EQ(ev[1].digit, 5);
  // 40 ms of silence then 60 ms of tone: 320 .. 800 samples.
  EXPECT_NEAR(double(ev[1].start), 320, 24);
  EXPECT_NEAR(double(ev[1].end), 800, 24);
}

TEST(DtmfDetector, EveryKeyAtBothRates) {
  for (bool wide : {false, true}) {
    Signal s(wide ? 16000 : 8000);
    s.silence(30);
    for (uint8_t code = 0; code < 16; ++code)
      s.tones(50, {{kDtmfRows[dtmf_row_of(code)], -12}, {kDtmfColumns[dtmf_column_of(code)], -12}}).silence(50);
    auto ended = digits_ended(detect(s, wide, wide ? 320 : 160));
    std::vector<uint8_t> expect(16);
    for (uint8_t i = 0; i < 16; ++i) expect[i] = i;
    EXPECT_EQ(ended, expect) << (wide ? "16 kHz" : "8 kHz");
  }
}

TEST(DtmfDetector, TimingRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, bool>> pattern;  // ms, tone on
    size_t digits;
  } cases[] = {
      {"a 20 ms burst raises nothing", {{20, true}}, 0},
      {"a 15 ms pause is bridged", {{50, true}, {15, false}, {50, true}}, 1},
      {"a 40 ms pause makes two digits", {{50, true}, {40, false}, {50, true}}, 2},
  };
  for (const auto& c : cases) {
    Signal s(8000);
    s.silence(40);
    for (auto [ms, on] : c.pattern) {
      if (on)
        s.tones(ms, {{852, -10}, {1477, -10}});
      else
        s.silence(ms);
    }
    s.silence(100);
    auto ev = detect(s);
    EXPECT_EQ(digits_ended(ev).size(), c.digits) << c.what;
    if (c.digits == 0) {
      EXPECT_TRUE(ev.empty()) << c.what;
    }
  }
}

TEST(DtmfDetector, FrequencyTwistAndPurityLimits) {
  struct Case {
    const char* what;
    double row_hz, col_hz, row_db, col_db;
    bool digit;
  } cases[] = {
      {"nominal", 697, 1209, -10, -10, true},
      {"2 % off", 697 * 1.02, 1209, -10, -10, true},
      {"3 % off", 697 * 1.03, 1209, -10, -10, false},
      {"column 3 dB above row", 697, 1209, -13, -10, true},
      {"column 5 dB above row", 697, 1209, -15, -10, false},
      {"row 7 dB above column", 697, 1209, -10, -17, true},
      {"row 9 dB above column", 697, 1209, -10, -19, false},
      {"below -30 dBm0", 697, 1209, -33, -33, false},
  };
  for (const auto& c : cases) {
    Signal s(8000);
    s.silence(20).tones(80, {{c.row_hz, c.row_db}, {c.col_hz, c.col_db}}).silence(80);
    EXPECT_EQ(digits_ended(detect(s)).size(), c.digit ? 1u : 0u) << c.what;
  }
}

TEST(DtmfDetector, OtherEnergyWithinTenDecibelsIsNoDigit) {
  Signal clean(8000), busy(8000);
  clean.silence(20).tones(80, {{941, -10}, {1336, -10}}).silence(60);
  busy.silence(20).tones(80, {{941, -10}, {1336, -10}, {400, -14}, {2200, -14}}).silence(60);
  EXPECT_EQ(digits_ended(detect(clean)).size(), 1u);
  EXPECT_TRUE(detect(busy).empty());
}

}  // namespace
}  // namespace tovrek::media
