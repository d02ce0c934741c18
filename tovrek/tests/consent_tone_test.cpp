// The recording-consent beep: its bounds, and where it sounds while a file
// recording runs, measured at its frequency in the PCMU sent and in the frame played.
#include <cmath>
#include <complex>
#include <numbers>

#include "testing/scratch.hpp"
#include "tovrek-media/g711.hpp"
#include "tovrek-media/inband/analysis.hpp"
#include "tovrek/session/consent_tone.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"
#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using session::ConsentTone;
using session::MediaSession;

namespace {

// The level in dBm0 of the sine at `hz` in `frame` (Goertzel over the whole frame).
double consent_level_dbm0(std::span<const int16_t> frame, double hz) {
  // The phase step per sample at 8000 Hz. For 1400 Hz it is 2π × 0.175, about 1.1 radians, so a
  // 160-sample frame holds exactly 28 cycles and the tone does not smear into other frequencies.
  const double w = 2 * std::numbers::pi * hz / 8000.0;
  std::complex<double> sum;
  for (size_t n = 0; n < frame.size(); ++n) sum += double(frame[n]) * std::polar(1.0, -w * double(n));
  // A sine of amplitude A sums to about A × N / 2 over N samples, so this scaling gives A back.
  const double amplitude = 2 * std::abs(sum) / double(frame.size());
  // The sine's mean power is A²/2. A frame of zeros gives minus infinity here, which still
  // satisfies the "below -60" checks.
  return 10 * std::log10(amplitude * amplitude / 2 / media::sine_power_at_dbm0(0));
}

std::vector<int16_t> decoded_pcmu(ByteSpan payload) {
  std::vector<int16_t> samples(payload.size());
  media::g711_decode(media::G711Law::MuLaw, payload, samples);
  return samples;
}

// Frequency and level are fixed to what the tests measure: 1400 Hz at -18 dBm0.
ConsentTone consent_beep(Duration length, Duration interval, bool local = true) {
  return ConsentTone{length, interval, 1400, -18, local};
}

class ConsentToneTest : public PipelineTest {
 protected:
  void record() {
    ASSERT_TRUE(media_session().record_start(open_record_file(dir_.path("call.wav")), record::RecordingOptions{}));
  }
  // The captured input is silence, so energy at 1400 Hz can come only from the beep. With no
  // packet sent, -100 reads as silence and fails a check for -18.
  double sent_level() {
    const auto sent = capture_silence();
    if (!sent) return -100;
    return consent_level_dbm0(decoded_pcmu(sent->payload()), 1400);
  }
  double played_level() { return consent_level_dbm0(play().samples, 1400); }

  tovrek::testing::ScratchDir dir_{"tovrek-consent-tone"};
};

TEST_F(ConsentToneTest, ItsBoundsAreCheckedInOrder) {
  const Duration ms = Duration::from_millis(1);
  struct Case {
    const char* what;
    ConsentTone tone;
    std::string refusal;  // empty: taken
  };
  // Limits are tried on both sides: 2000 ms is taken and 2001 refused, 600000 ms is taken and
  // 600001 refused. The "too high" row also has an interval equal to its beep, yet expects the
  // frequency error, which pins frequency being checked before interval.
  const std::vector<Case> cases{
      {"the usual beep", consent_beep(ms * 200, ms * 15000), ""},
      {"a two-second beep", consent_beep(ms * 2000, ms * 15000), ""},
      {"every ten minutes", consent_beep(ms * 200, ms * 600000), ""},
      {"interval as long as the beep", consent_beep(ms * 200, ms * 200),
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"interval past ten minutes", consent_beep(ms * 200, ms * 600001),
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"too long a beep", consent_beep(ms * 2001, ms * 15000), "consent tone: length is outside 50 ms to 2 s"},
      {"too high", ConsentTone{ms * 200, ms * 200, 3401, -18, true}, "consent tone: frequency_hz is outside 300 to 3400"},
      {"too loud", ConsentTone{ms * 200, ms * 15000, 1400, -2, true}, "consent tone: level_dbm0 is outside -40 to -3"},
  };
  MediaSession& s = start("0");
  for (const Case& c : cases) {
    const auto before = s.signals.consent_tone;
    // validate() both checks the tone and stores it in the session, so a refusal must leave the
    // last accepted tone in place.
    const auto taken = c.tone.validate(s);
    if (c.refusal.empty()) {
      EXPECT_TRUE(taken) << c.what;
      EXPECT_EQ(s.signals.consent_tone, c.tone) << c.what;
    } else {
      ASSERT_FALSE(taken) << c.what;
      EXPECT_EQ(to_string(taken.error()), c.refusal) << c.what;
      EXPECT_EQ(s.signals.consent_tone, before) << c.what;
    }
  }
}

TEST_F(ConsentToneTest, ItSoundsFromTheRecordingsStartUntilItsEnd) {
  MediaSession& s = start("0");
  ASSERT_TRUE(consent_beep(Duration::from_millis(200), Duration::from_secs(15)).validate(s));
  EXPECT_LT(sent_level(), -60) << "no recording runs yet";
  record();
  EXPECT_NEAR(sent_level(), -18.0, 0.5);
  EXPECT_NEAR(played_level(), -18.0, 0.5);
  ASSERT_TRUE(s.record_stop());
  // Far less than the 200 ms beep has been measured, so this silence comes from the stop, not from
  // the beep running out.
  EXPECT_LT(sent_level(), -60);
  EXPECT_LT(played_level(), -60);
}

TEST_F(ConsentToneTest, SetDuringARecordingItIsHeardAtOnceAndStopsWhenAsked) {
  struct Case {
    const char* what;
    bool local;
  };
  for (const Case c : {Case{"heard here too", true}, Case{"the far end only", false}}) {
    // Drops the previous case's session, so its recording and tone cannot carry over.
    tables.media_sessions.clear();
    MediaSession& s = start("0");
    record();
    ASSERT_TRUE(consent_beep(Duration::from_millis(200), Duration::from_secs(15), c.local).validate(s));
    EXPECT_NEAR(sent_level(), -18.0, 0.5) << c.what;
    if (c.local) {
      EXPECT_NEAR(played_level(), -18.0, 0.5) << c.what;
    } else {
      EXPECT_LT(played_level(), -60) << c.what;
    }
    // The recording is still running, so only this call can account for the silence that follows.
    session::stop_consent_tone(s);
    EXPECT_LT(sent_level(), -60) << c.what;
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
