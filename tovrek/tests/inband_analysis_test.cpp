// What a call hears in the far end's audio, sent as PCMU RTP by real
// generators: spandsp's keypad tones, sox's special information tone and
// Europe ringback, an espeak-ng greeting followed by a beep.
#include <array>

#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/tests/analysis_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaSession;
using session::ProgressConfig;
using session::ProgressEvent;
using session::progress_detection_start;

namespace {

class InbandAnalysisTest : public AnalysisTest {
 protected:
  // A new session for the same call, as if it had just started.
  MediaSession& fresh_call(bool telephone_events) {
    // Both tables are emptied, so that neither the old session's state nor its unread events reach
    // the next case of a loop.
    tables.media_sessions.clear();
    tables.media_events.clear();
    return pcmu_call(telephone_events);
  }

  // The far end's RFC 4733 packets for `key` starting at `timestamp`: one
  // per 20 ms, the last three marked as its end.
  Bytes key_event(uint8_t key, uint32_t timestamp, uint16_t duration, bool end) {
    // The four bytes are the key, the end bit with a volume of 10, and the duration in timestamp
    // units, high byte first. A last packet of 800 units, which is 0x0320, ends in 0x8A, 0x03,
    // 0x20.
    const std::array<uint8_t, 4> body{key, static_cast<uint8_t>((end ? 0x80 : 0) | 10),
                                      static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
    // The timestamp stays that of the event's start for all its packets; only the sequence number
    // moves on, and the packets share that counter so that no two of them carry the same number.
    Bytes packet = rtp_packet(101, body, sequence_, timestamp);
    ++sequence_;
    return packet;
  }
};

TEST_F(InbandAnalysisTest, SpandspKeysAreHeardInOrder) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  pcmu_call();
  std::vector<int16_t> audio = silence_ms(100);
  append_audio(audio, spandsp_keys("159#"));
  const auto digits = digits_of(stream(audio));
  std::u32string keys;
  for (const auto& [d, at] : digits) {
    // A report without a digit becomes '?', so it shows up in the comparison of the whole string
    // instead of being dropped.
    keys.push_back(d.digit.value_or(U'?'));
    EXPECT_EQ(d.source, session::DigitSource::InBand);
    ASSERT_TRUE(d.held);
    EXPECT_NEAR(static_cast<double>(d.held->as_millis()), 60.0, 8.0);
  }
  EXPECT_EQ(keys, U"159#");
  // Has to stop the test on a wrong count, since the lines below index the first and the fourth
  // entry.
  ASSERT_EQ(digits.size(), 4u);
  EXPECT_EQ(digits[0].first.event, 1);
  // RFC 4733 numbers the keys 0 to 9 as themselves, * as 10 and # as 11.
  EXPECT_EQ(digits[3].first.event, 11);
#endif
}

TEST_F(InbandAnalysisTest, InBandDigitsWaitAQuarterSecondWhenTelephoneEventsWereAgreed) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  std::vector<int16_t> audio = silence_ms(100);
  append_audio(audio, spandsp_keys("7", 100, 0));
  // Both passes play the same audio with the same detection mode, so only the agreement on
  // telephone events can make the difference.
  for (bool events : {false, true}) {
    MediaSession& s = fresh_call(events);
    set_dtmf_detection(s, session::DtmfDetection::Always);
    std::optional<Duration> waiting_end;  // of a digit heard but not yet raised
    const auto digits = digits_of(stream(audio, [&](size_t) {
      // Looks at the queue of held digits as the stream goes on. Once the digit is raised the
      // queue is empty and nothing is written any more, so the variable keeps the end of the tone
      // as last seen.
      if (!s.signals.suppression.pending_inband.empty()) waiting_end = s.signals.suppression.pending_inband.front().end;
    }));
    ASSERT_EQ(digits.size(), 1u) << "telephone events agreed: " << events;
    EXPECT_EQ(digits[0].first.digit, U'7');
    // Without telephone events there is no second report to wait for, so the digit never shows up
    // in the queue between frames.
    if (!events) {
      EXPECT_FALSE(waiting_end) << "raised as soon as its run ended";
      continue;
    }
    ASSERT_TRUE(waiting_end);
    // Raised with the first frame played once 250 ms have passed since its end.
    const Duration late = digits[0].second - *waiting_end;
    EXPECT_GE(late, Duration::from_millis(250));
    // The wait can only run out at a frame, and frames are 20 ms apart, so the digit comes less
    // than 20 ms after the 250 ms are over.
    EXPECT_LT(late, Duration::from_millis(270));
  }
#endif
}

TEST_F(InbandAnalysisTest, AKeySentAsEventAndToneIsReportedOnceAsTheEvent) {
  TOVREK_NEED_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  struct Case {
    const char* what;
    int tone_ms;  // the event lasts 100 ms
  };
  // The longer tone outlasts the event by 60 ms, so its own end is found only after the event has
  // finished. It must still count as the same key.
  for (const Case c : {Case{"the tone ends with the event", 100}, Case{"the tone ends 60 ms after it", 160}}) {
    MediaSession& s = fresh_call(true);
    set_dtmf_detection(s, session::DtmfDetection::Always);
    std::vector<int16_t> audio = silence_ms(100);
    append_audio(audio, spandsp_keys("5", c.tone_ms, 0));
    // Five frames of 160 samples are the 100 ms of silence put before the tone, so the event
    // starts on the same sample as the tone.
    const uint32_t event_start = timestamp_ + 5 * 160;
    const auto heard = stream(audio, [&](size_t frame) {
      // The event's packets go along with frames 5 to 10, beside the audio of the same key.
      if (frame < 5 || frame > 10) return;
      const bool end = frame >= 9;
      // The duration grows by 160 a frame: 160 at frame 5, 640 at frame 8. Frames 9 and 10 both
      // carry the end bit and the final 800, which is 100 ms at 8 kHz.
      const auto duration = static_cast<uint16_t>(end ? 800 : (frame - 4) * 160);
      take(key_event(5, event_start, duration, end));
    });
    const auto digits = digits_of(heard);
    // One digit in all: the tone must neither add a second one nor take the place of the event.
    ASSERT_EQ(digits.size(), 1u) << c.what;
    EXPECT_EQ(digits[0].first.digit, U'5') << c.what;
    EXPECT_EQ(digits[0].first.source, session::DigitSource::Rtp) << c.what;
  }
#endif
}

TEST_F(InbandAnalysisTest, TheSpecialInformationToneGivesItsThreeSegments) {
  std::vector<int16_t> audio = silence_ms(200);
  // Frequency in Hz and length in ms of each segment, in the order they are played.
  const std::array<std::pair<int, int>, 3> segments{{{950, 276}, {1400, 380}, {1800, 330}}};
  for (const auto& [hz, ms] : segments) {
    auto part = sox_synth(ms / 1000.0, "sine " + std::to_string(hz) + " vol -14dB");
    if (!part) GTEST_SKIP() << "sox not installed";
    append_audio(audio, *part);
    append_audio(audio, silence_ms(20));
  }
  MediaSession& s = pcmu_call();
  progress_detection_start(s, ProgressConfig{});
  const auto progress = progress_of(stream(audio));
  ASSERT_EQ(progress.size(), 1u);
  const auto* sit = std::get_if<ProgressEvent::SpecialInformation>(&progress[0].value);
  ASSERT_NE(sit, nullptr);
  // The lengths must come back exactly as generated, while the frequencies are measured and may be
  // off by up to 5 Hz.
  EXPECT_EQ(sit->durations_ms, (std::array<uint32_t, 3>{276, 380, 330}));
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(sit->frequencies[i], segments[i].first, 5.0) << i;
}

// Europe ringback: 425 Hz, one second on and four off.
std::optional<std::vector<int16_t>> europe_ringback(int cycles) {
  std::vector<int16_t> audio = silence_ms(200);
  for (int i = 0; i < cycles; ++i) {
    auto on = sox_synth(1.0, "sine 425 vol -16dB");
    // An empty result stands for a missing sox, and callers turn it into a skipped test.
    if (!on) return std::nullopt;
    append_audio(audio, *on);
    append_audio(audio, silence_ms(4000));
  }
  return audio;
}

TEST_F(InbandAnalysisTest, RingbackIsReportedOnceAfterItsCycles) {
  const auto audio = europe_ringback(3);
  if (!audio) GTEST_SKIP() << "sox not installed";
  MediaSession& s = pcmu_call();
  progress_detection_start(s, ProgressConfig{});
  const auto progress = progress_of(stream(*audio));
  // Three cycles are played and one event is expected: the report is for the tone, not for each
  // cycle of it.
  ASSERT_EQ(progress.size(), 1u);
  const auto* tone = std::get_if<ProgressEvent::Tone>(&progress[0].value);
  ASSERT_NE(tone, nullptr);
  EXPECT_EQ(tone->tone, media::Tone::Ringback);
}

TEST_F(InbandAnalysisTest, StartingDetectionAgainForgetsAHalfHeardCadence) {
  const auto audio = europe_ringback(3);
  if (!audio) GTEST_SKIP() << "sox not installed";
  ProgressConfig two_cycles;
  two_cycles.tone_cycles = 2;
  ProgressConfig off;
  off.listen = false;
  struct Case {
    const char* what;
    std::optional<ProgressConfig> again;  // handed over in the second ringback's pause
    size_t tones;
  };
  const std::vector<Case> cases{
      {"left running", std::nullopt, 1},
      {"started again", two_cycles, 0},
      {"listening stopped", off, 0},
  };
  for (const Case& c : cases) {
    MediaSession& s = fresh_call(false);
    progress_detection_start(s, two_cycles);
    const auto heard = stream(*audio, [&](size_t frame) {
      // Frame 400 is 8.0 s in. The second ringback sounds from 5.2 to 6.2 s and its pause lasts
      // until 10.2 s. After a fresh start only the third cycle is left, one short of the two asked
      // for, so no tone is reported; had the earlier cycle been kept, there would be one.
      if (frame == 400 && c.again) progress_detection_start(s, *c.again);
    });
    EXPECT_EQ(progress_of(heard).size(), c.tones) << c.what;
  }
}

TEST_F(InbandAnalysisTest, AMachinesGreetingAndItsBeep) {
  if (!tovrek::testing::find_program("espeak-ng")) GTEST_SKIP() << "espeak-ng not installed";
  tovrek::testing::ScratchDir dir("tovrek-analysis-espeak");
  const auto spoken = tovrek::testing::run(
      {"espeak-ng", "-s", "150", "-w", dir.path("greeting.wav"),
       "Hello, you have reached the voicemail of Alex Morgan. I cannot take your call right now. "
       "Please leave your name and number after the tone."});
  ASSERT_TRUE(spoken.ok());
  auto greeting = sox_audio({dir.path("greeting.wav")}, {"vol", "0.5"});
  auto beep = sox_synth(0.5, "sine 1000 vol -12dB");
  if (!greeting || !beep) GTEST_SKIP() << "sox not installed";
  std::vector<int16_t> audio = silence_ms(300);
  append_audio(audio, *greeting);
  append_audio(audio, silence_ms(300));
  append_audio(audio, *beep);

  MediaSession& s = pcmu_call();
  progress_detection_start(s, ProgressConfig{});
  // Comes after detection has started and before any audio, so the greeting is heard as what
  // follows the answer.
  session::progress_call_answered(s);
  const auto progress = progress_of(stream(audio));
  // Exactly two events, and their order matters: first who answered, then the beep.
  ASSERT_EQ(progress.size(), 2u);
  const auto* by = std::get_if<ProgressEvent::AnsweredBy>(&progress[0].value);
  ASSERT_NE(by, nullptr);
  EXPECT_EQ(by->verdict, media::AmdVerdict::Verdict::Machine);
  const auto* heard = std::get_if<ProgressEvent::Beep>(&progress[1].value);
  ASSERT_NE(heard, nullptr);
  EXPECT_NEAR(heard->frequency_hz, 1000.0, 10.0);
  EXPECT_NEAR(static_cast<double>(heard->length.as_millis()), 500.0, 20.0);
  // The beep's end less its length is its start, so this says that the beep began only after the
  // verdict was reached.
  EXPECT_GT(heard->ended, by->after + heard->length);
}

TEST_F(InbandAnalysisTest, AnAnswerWithoutWhoAnsweredEndsToneReports) {
  const auto audio = europe_ringback(2);
  if (!audio) GTEST_SKIP() << "sox not installed";
  MediaSession& s = pcmu_call();
  ProgressConfig config;
  // With this off, an answered call has nothing left to listen for. The ringback played after the
  // answer must therefore go unreported.
  config.answering_machine = false;
  progress_detection_start(s, config);
  session::progress_call_answered(s);
  EXPECT_TRUE(progress_of(stream(*audio)).empty());
}

}  // namespace
}  // namespace tovrek::engine::testing
