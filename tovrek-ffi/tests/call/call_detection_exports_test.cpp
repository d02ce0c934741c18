// Call-progress detection, the consent tone and in-band digit detection
// through the call exports: their settings checked before the stack, kept
// for a call whose media has not started, and what spandsp's tones sent by
// the far end raise as events.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/tests/support/media_pair_fixture.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/media_start.hpp"
#include "tovrek/session/inband_analysis.hpp"

// spandsp's keypad tones come from the engine's analysis tests.
#include "tovrek/tests/analysis_fixture.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::media_tone_share;

// The text begins at the profile, so it completes a media line after its port. The second one also
// agrees telephone events as payload 101, which by default turns in-band digit detection off for
// the call.
const std::string kDetectPcmu = "RTP/AVP 0\r\n";
const std::string kDetectPcmuEvents = "RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";

// All zeros with the right size is a valid config that means every default; the tests change
// single fields from there.
TovrekProgressConfig progress_config() {
  TovrekProgressConfig c{};
  c.size = sizeof c;
  return c;
}

TovrekConsentTone consent_tone() {
  TovrekConsentTone t{};
  t.size = sizeof t;
  return t;
}

class CallDetectionTest : public testing::MediaPairFixture {
 protected:
  // Runs `body` on A's session, locked.
  template <class Body>
  void with_session(uint32_t id, Body body) {
    // `shared` is declared before the guard and so is destroyed after it, which keeps the session
    // alive until the lock has been released. A missing session ends this helper only, not the
    // test that called it.
    auto shared = session_of(id);
    ASSERT_TRUE(shared);
    session::MediaSession::Guard s = session::MediaSession::lock(*shared);
    body(*s);
  }

  // B sends `audio` (then a second of silence) to A one frame a period,
  // A plays it, and the stack raises what A heard.
  void far_end_sends(const std::vector<int16_t>& audio) {
    std::vector<int16_t> padded = audio;
    // A frame is 160 samples, 20 ms at 8000 Hz. The length is rounded up to whole frames and a
    // second of silence is added: 7920 samples become 8000 and then 16000, which is 100 frames.
    // The rounding keeps the slices below from running past the end.
    padded.resize((padded.size() + 159) / 160 * 160 + 8000, 0);
    const std::vector<int16_t> quiet(160, 0);
    // `frames` is a member and is not reset, so a second call carries on from the time where the
    // first one stopped.
    for (size_t at = 0; at < padded.size(); at += 160, ++frames) {
      period(frames * 20, quiet, std::vector<int16_t>(padded.begin() + ptrdiff_t(at), padded.begin() + ptrdiff_t(at + 160)));
      // Events are collected every ten frames, or 200 ms of call time, and once more after the
      // loop for those raised by the last frames.
      if (frames % 10 == 0) poll(frames * 20);
    }
    poll(frames * 20);
  }

  // Frames run so far in this test; times 20 this is the call's clock in milliseconds.
  uint64_t frames = 0;
};

TEST_F(CallDetectionTest, ProgressSettingsAreCheckedBeforeTheStack) {
  face(kDetectPcmu);
  struct Case {
    const char* what;
    TovrekProgressConfig config;
    uint32_t status;
    std::string text;
  };
  // Starts from an accepted config and applies one change, so a refusal can be traced to the field
  // that the row names.
  auto with = [](auto change) {
    TovrekProgressConfig c = progress_config();
    change(c);
    return c;
  };
  // Some rows show what is left unread: with listen off the bad region, cycles and beep pass, and
  // with beep off its bounds pass. In "beep bounds" the maximum is left at 0, which is read as
  // 3000, so a minimum of 5000 leaves no room.
  const std::vector<Case> cases{
      {"listen 3", with([](auto& c) { c.listen = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "listen is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"off reads nothing else", with([](auto& c) { c.listen = 2, c.region = 7, c.tone_cycles = 9, c.beep = 5; }),
       TOVREK_STATUS_OK, ""},
      {"region 3", with([](auto& c) { c.region = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "region is 3; it is 0 for Europe, 1 for North America or 2 for the United Kingdom"},
      {"five cycles", with([](auto& c) { c.tone_cycles = 5; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "tone_cycles is 5; it is one to four"},
      {"four cycles", with([](auto& c) { c.tone_cycles = 4; }), TOVREK_STATUS_OK, ""},
      {"answering_machine 3", with([](auto& c) { c.answering_machine = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "answering_machine is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"beep 3", with([](auto& c) { c.beep = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "beep is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"beep bounds", with([](auto& c) { c.beep_min_ms = 5000; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "beep_min_ms is 5000 and beep_max_ms 3000, so no beep can be heard"},
      {"beep bounds unread with beep off", with([](auto& c) { c.beep_min_ms = 5000, c.beep = 2; }), TOVREK_STATUS_OK,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_call_detect_progress(handle, call_a, &c.config), c.status);
    // Accepted rows expect an empty text. As they come after refused ones, this also checks that a
    // success clears the earlier error.
    EXPECT_EQ(last_error_text(), c.text);
  }
  EXPECT_EQ(tovrek_call_detect_progress(handle, call_a, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_progress_config is null");
  TovrekProgressConfig short_config = progress_config();
  // A struct shorter than the 72 bytes this build needs is refused by its size alone, with a
  // status of its own and not as a bad argument.
  short_config.size = 64;
  EXPECT_EQ(tovrek_call_detect_progress(handle, call_a, &short_config), TOVREK_STATUS_UNSUPPORTED_VERSION);
  EXPECT_EQ(last_error_text(), "tovrek_progress_config says it is 64 bytes and this build needs at least 72");

  // All zeros listens with every default.
  const TovrekProgressConfig zeros = progress_config();
  // The rows above left their own accepted settings on this call. This last success replaces them,
  // so the values read below are the defaults.
  ASSERT_EQ(tovrek_call_detect_progress(handle, call_a, &zeros), TOVREK_STATUS_OK) << last_error_text();
  with_session(1, [](session::MediaSession& s) {
    const auto& kept = s.signals.inband.progress_config;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->region, media::ToneRegion::Europe);
    EXPECT_TRUE(kept->answering_machine);
    EXPECT_TRUE(kept->beep);
    EXPECT_EQ(kept->beep_window_ms, 30000u);
    // The config carried 0 here, and the stored setting is the value that 0 stands for.
    EXPECT_EQ(kept->tone_cycles, 1u);
    EXPECT_EQ(kept->answer.max_decision_ms, 6000u);
    EXPECT_TRUE(s.signals.inband.progress_detector);
  });
}

TEST_F(CallDetectionTest, ConsentToneAndDetectionModeAreCheckedBeforeTheStack) {
  face(kDetectPcmu);
  struct Case {
    const char* what;
    TovrekConsentTone tone;
    uint32_t status;
    std::string text;
  };
  auto with = [](auto change) {
    TovrekConsentTone t = consent_tone();
    change(t);
    return t;
  };
  // The rows stand on both sides of each limit: 2 and 41 dB fall just outside 3 to 40, 2000 ms
  // passes and 2001 does not. An interval of 200 ms equals the default beep's length and is
  // refused, because it has to be longer; ten minutes exactly, 600000 ms, is still allowed.
  const std::vector<Case> cases{
      {"enabled 3", with([](auto& t) { t.enabled = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "enabled is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
      {"off reads nothing else", with([](auto& t) { t.enabled = 2, t.attenuation_db = 99; }), TOVREK_STATUS_OK, ""},
      {"2 dB", with([](auto& t) { t.attenuation_db = 2; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "attenuation_db is 2; it is 3 to 40"},
      {"41 dB", with([](auto& t) { t.attenuation_db = 41; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "attenuation_db is 41; it is 3 to 40"},
      {"299 Hz", with([](auto& t) { t.frequency_hz = 299; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "consent tone: frequency_hz is outside 300 to 3400"},
      {"2000 ms", with([](auto& t) { t.length_ms = 2000; }), TOVREK_STATUS_OK, ""},
      {"2001 ms", with([](auto& t) { t.length_ms = 2001; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "consent tone: length is outside 50 ms to 2 s"},
      {"interval of one beep", with([](auto& t) { t.interval_ms = 200; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"ten minutes", with([](auto& t) { t.interval_ms = 600000; }), TOVREK_STATUS_OK, ""},
      {"past ten minutes", with([](auto& t) { t.interval_ms = 600001; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "consent tone: interval is not longer than a beep and at most ten minutes"},
      {"local 3", with([](auto& t) { t.local = 3; }), TOVREK_STATUS_INVALID_ARGUMENT,
       "local is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_call_consent_tone(handle, call_a, &c.tone), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // A newer caller's struct: zeros past the known bytes read, anything else refused.
  struct Larger {
    // The known struct comes first, so its address is also the address of the whole larger one,
    // and size covers the eight bytes after it.
    TovrekConsentTone tone;
    uint8_t more[8];
  } larger{};
  larger.tone.size = sizeof larger;
  EXPECT_EQ(tovrek_call_consent_tone(handle, call_a, &larger.tone), TOVREK_STATUS_OK) << last_error_text();
  // The last byte is the one set, so a check that looked at only the start of the extra bytes
  // would miss it.
  larger.more[7] = 1;
  EXPECT_EQ(tovrek_call_consent_tone(handle, call_a, &larger.tone), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "tovrek_consent_tone carries 8 bytes this build does not know, and they are not zero, so something was "
            "set that nothing here reads");
  // The last accepted tone is the default beep.
  with_session(1, [](session::MediaSession& s) {
    // The refused call just above must not have replaced what was kept, so the defaults from the
    // all-zero tail are expected here.
    ASSERT_TRUE(s.signals.consent_tone);
    EXPECT_EQ(s.signals.consent_tone->frequency_hz, 1400u);
    EXPECT_EQ(s.signals.consent_tone->level_dbm0, -18);
    EXPECT_EQ(s.signals.consent_tone->interval, Duration::from_secs(15));
  });

  EXPECT_EQ(tovrek_call_dtmf_detection(handle, call_a, 3), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "mode is 3; it is 0 for auto, 1 for off or 2 for always");
  // Mode 1 is off. On this call, which agreed no telephone events, the flag read below has to be
  // false because of the setting.
  ASSERT_EQ(tovrek_call_dtmf_detection(handle, call_a, 1), TOVREK_STATUS_OK);
  with_session(1, [](session::MediaSession& s) { EXPECT_FALSE(s.signals.inband.dtmf); });
}

TEST_F(CallDetectionTest, ACallWhoseMediaIsNotTheStacksIsRefused) {
  TovrekHandle own_description = TOVREK_HANDLE_NONE;
  {
    auto guard = stack->stack_mutex().try_lock();
    // Call id 9 gets a valid handle but no media session, so the exports can find the call and
    // still have nothing to act on. The block releases the stack's mutex before they are called.
    own_description = *stack->inner().calls.handle_slot_allocate(9, kNoRoomForCall);
  }
  const TovrekProgressConfig progress = progress_config();
  const TovrekConsentTone tone = consent_tone();
  // A braced list is evaluated from left to right, so the error text checked below is the one left
  // by the digit detection export.
  const std::vector<uint32_t> statuses{tovrek_call_detect_progress(handle, own_description, &progress),
                                       tovrek_call_consent_tone(handle, own_description, &tone),
                                       tovrek_call_dtmf_detection(handle, own_description, 2)};
  for (uint32_t status : statuses) EXPECT_EQ(status, TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(),
            "this call's media is not this stack's: it was not placed or answered with a media address of its own");
}

TEST_F(CallDetectionTest, SettingsMadeBeforeTheMediaStartsApplyWhenItStarts) {
  // A call that agreed telephone events: by default it listens for no in-band digits.
  const TovrekHandle call = add_media_call(1, 41000, 41002, kDetectPcmuEvents, kDetectPcmuEvents);
  // Ending the media while the call stays leaves the three settings below with no running session
  // to act on, so they have to be kept until one starts.
  end_media(1);
  const TovrekProgressConfig progress = progress_config();
  const TovrekConsentTone tone = consent_tone();
  ASSERT_EQ(tovrek_call_detect_progress(handle, call, &progress), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_call_consent_tone(handle, call, &tone), TOVREK_STATUS_OK) << last_error_text();
  // Mode 2 is always. It has to override the default that the agreed telephone events would give.
  ASSERT_EQ(tovrek_call_dtmf_detection(handle, call, 2), TOVREK_STATUS_OK) << last_error_text();
  {
    auto guard = stack->stack_mutex().try_lock();
    // Starts the media directly in the engine, under the stack's mutex. The block ends before
    // with_session takes the session's own lock.
    engine::media_session_start(StackInternals::engine(stack->inner().stack), 1, stack->clock().base);
  }
  with_session(1, [](session::MediaSession& s) {
    // True only because of mode 2: this call agreed telephone events, so by default the flag would
    // be off.
    EXPECT_TRUE(s.signals.inband.dtmf);
    EXPECT_TRUE(s.signals.inband.progress_detector);
    ASSERT_TRUE(s.signals.consent_tone);
    EXPECT_EQ(s.signals.consent_tone->frequency_hz, 1400u);
  });
}

TEST_F(CallDetectionTest, TheConsentBeepSoundsEveryFifteenSecondsWhileTheCallIsRecorded) {
  face(kDetectPcmu);
  const TovrekConsentTone tone = consent_tone();
  // Setting the tone makes no sound yet; it is heard while a recording runs, which starts below.
  ASSERT_EQ(tovrek_call_consent_tone(handle, call_a, &tone), TOVREK_STATUS_OK) << last_error_text();
  tovrek::testing::ScratchDir dir("tovrek-ffi-consent");
  const std::string path = dir.path("call.wav");
  ASSERT_EQ(tovrek_media_record_start(media_a, path.data(), path.size()), TOVREK_STATUS_OK) << last_error_text();
  // B hears what A sends: the beep's frames, with their level.
  std::vector<uint64_t> beep_frames;
  std::vector<double> rms;
  const std::vector<int16_t> quiet(160, 0);
  // 1560 frames are 31.2 seconds. Three beeps 15 seconds apart span 30 seconds from first start to
  // last, so they fit only if the first comes within about a second of the recording's start.
  for (uint64_t n = 0; n < 1560; ++n) {
    period(n * 20, quiet, quiet);
    // The frame counts as a beep when more than nine tenths of it is the 1400 Hz tone, which
    // leaves out a frame where a beep has barely begun.
    if (media_tone_share(played_b, 1400, 8000) > 0.9) {
      beep_frames.push_back(n);
      double energy = 0;
      for (int16_t v : played_b) energy += double(v) * v;
      rms.push_back(std::sqrt(energy / double(played_b.size())));
    }
  }
  // Runs of beep frames: where each starts and how many frames it holds.
  std::vector<std::pair<uint64_t, size_t>> beeps;
  for (uint64_t n : beep_frames) {
    // The start plus the count is the frame that would continue the run. Frames 0 to 9 build {0,
    // 10}, so frame 10 would still belong to it, while frame 750 is greater than 10 and opens a
    // new run. The new run begins at 0 and is counted up on the next line.
    if (beeps.empty() || n > beeps.back().first + beeps.back().second) beeps.push_back({n, 0});
    ++beeps.back().second;
  }
  ASSERT_EQ(beeps.size(), 3u);
  // Frames of 20 ms: a beep's edge may fall inside one.
  for (size_t i = 1; i < beeps.size(); ++i) EXPECT_NEAR(double(beeps[i].first - beeps[i - 1].first) * 20, 15000, 20);
  // 200 ms is ten frames; the tolerance accepts eight to twelve, since the first and last frame
  // may be only partly tone.
  for (const auto& beep : beeps) EXPECT_NEAR(double(beep.second) * 20, 200, 40);
  // 0 dBm0 is a sine 3.17 dB below the largest G.711 one (32124 at 16 bits):
  // -18 dBm0 has an RMS of about 2001; within 1 dB.
  const double expected = 32124 / std::pow(10, 3.17 / 20) * std::pow(10, -18.0 / 20) / std::sqrt(2);
  // The comparison is made in decibels, so 1.0 allows a factor of about 1.12 either way, whatever
  // the absolute level.
  for (double r : rms) EXPECT_NEAR(20 * std::log10(r / expected), 0, 1.0) << r;
  ASSERT_EQ(tovrek_media_record_stop(media_a), TOVREK_STATUS_OK);
  // Once the recording stops, so does the beep.
  size_t after = 0;
  for (uint64_t n = 1560; n < 2400; ++n) {
    period(n * 20, quiet, quiet);
    if (media_tone_share(played_b, 1400, 8000) > 0.9) ++after;
  }
  EXPECT_EQ(after, 0u);
}

#if defined(TOVREK_HAVE_SPANDSP)
// spandsp's tone generator: f1 (and f2 with it when not 0) at -10 dBm0,
// `on` ms then `off` ms, repeated to fill `ms`.
std::vector<int16_t> spandsp_tone(int f1, int f2, int on, int off, int ms) {
  // Each frequency has its level after it, then come the on and off times. The unused second pair
  // of times is 0, and the final 1 makes the pattern repeat.
  tone_gen_descriptor_t* descriptor = tone_gen_descriptor_init(nullptr, f1, -10, f2, f2 == 0 ? 0 : -10, on, off, 0, 0, 1);
  tone_gen_state_t* generator = tone_gen_init(nullptr, descriptor);
  // Eight samples make a millisecond at 8000 Hz. The vector starts as silence, so whatever the
  // generator does not fill stays silent.
  std::vector<int16_t> audio(size_t(ms) * 8);
  for (size_t at = 0; at < audio.size();) {
    const int made = tone_gen(generator, audio.data() + at, int(std::min<size_t>(160, audio.size() - at)));
    // A generator that returns no samples has finished its pattern; without this exit the position
    // would stop moving and the loop would never end.
    if (made <= 0) break;
    at += size_t(made);
  }
  // Both objects were allocated by spandsp, because nullptr was passed to each init, so both have
  // to be freed here.
  tone_gen_free(generator);
  tone_gen_descriptor_free(descriptor);
  return audio;
}

#define TOVREK_DETECTION_NEEDS_SPANDSP() (void)0
#else
// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test body
// itself. The code after it still needs its own #if, because without spandsp the names it uses do
// not exist.
#define TOVREK_DETECTION_NEEDS_SPANDSP() GTEST_SKIP() << "spandsp not found at configure time"
#endif

TEST_F(CallDetectionTest, TheFarEndsBusyToneAndSpecialInformationToneAreReported) {
  TOVREK_DETECTION_NEEDS_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  face(kDetectPcmu);
  const TovrekProgressConfig progress = progress_config();
  ASSERT_EQ(tovrek_call_detect_progress(handle, call_a, &progress), TOVREK_STATUS_OK) << last_error_text();
  // Europe's busy tone: 425 Hz, half a second on and off.
  far_end_sends(spandsp_tone(425, 0, 500, 500, 3000));
  auto found = heard_of(TOVREK_EVENT_KIND_PROGRESS_DETECTED);
  // Only the first report is examined. The audio holds three full cycles of the tone, and the
  // number of reports they give is not fixed here.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].call, call_a);
  EXPECT_EQ(found[0].progress.what, TOVREK_PROGRESS_WHAT_TONE);
  EXPECT_EQ(found[0].progress.tone, TOVREK_PROGRESS_TONE_BUSY);

  // A special information tone: 950, 1400 and 1800 Hz for 330 ms each.
  heard.clear();
  // Detection is asked for afresh and the heard events are cleared, so the single event expected
  // below belongs to the second signal alone.
  ASSERT_EQ(tovrek_call_detect_progress(handle, call_a, &progress), TOVREK_STATUS_OK);
  std::vector<int16_t> sit;
  for (int hz : {950, 1400, 1800}) {
    // The off time is 0, so the three parts join without a gap: 3 times 2640 samples, 990 ms in
    // all.
    const auto part = spandsp_tone(hz, 0, 330, 0, 330);
    sit.insert(sit.end(), part.begin(), part.end());
  }
  far_end_sends(sit);
  found = heard_of(TOVREK_EVENT_KIND_PROGRESS_DETECTED);
  ASSERT_EQ(found.size(), 1u);
  const TovrekProgressEvent& p = found[0].progress;
  EXPECT_EQ(p.what, TOVREK_PROGRESS_WHAT_SIT);
  EXPECT_EQ(p.tone, TOVREK_PROGRESS_TONE_SPECIAL_INFORMATION);
  EXPECT_NEAR(p.sit_hz_1, 950, 30);
  EXPECT_NEAR(p.sit_hz_2, 1400, 30);
  EXPECT_NEAR(p.sit_hz_3, 1800, 30);
  // Each length may be off by two frames of 20 ms.
  for (uint32_t ms : {p.sit_ms_1, p.sit_ms_2, p.sit_ms_3}) EXPECT_NEAR(ms, 330, 40);
#endif
}

TEST_F(CallDetectionTest, AMachinesLongGreetingThenItsBeepAreReported) {
  TOVREK_DETECTION_NEEDS_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  face(kDetectPcmu);
  const TovrekProgressConfig progress = progress_config();
  ASSERT_EQ(tovrek_call_detect_progress(handle, call_a, &progress), TOVREK_STATUS_OK) << last_error_text();
  // The session is told directly that the call was answered, as the person-or-machine verdict
  // concerns what is heard after the answer.
  with_session(1, [](session::MediaSession& s) { session::progress_call_answered(s); });
  // A greeting far longer than a person's (spandsp's noise), a pause, the beep.
  std::vector<int16_t> audio(2400, 0);
  // The seed is fixed, so the same noise is made on each run and the verdict does not vary with
  // it.
  noise_state_t* greeting = noise_init_dbm0(nullptr, 1234, -20.0f, NOISE_CLASS_HOTH, 0);
  // 2500 ms at eight samples each. With the 300 ms of silence on either side and the 500 ms beep,
  // the audio is 3.6 seconds long.
  for (int i = 0; i < 8 * 2500; ++i) audio.push_back(noise(greeting));
  noise_free(greeting);
  audio.resize(audio.size() + 2400, 0);
  const auto beep = spandsp_tone(1000, 0, 500, 0, 500);
  audio.insert(audio.end(), beep.begin(), beep.end());
  far_end_sends(audio);
  const auto found = heard_of(TOVREK_EVENT_KIND_PROGRESS_DETECTED);
  // Exactly two events are expected, in this order: the verdict on the greeting and then the beep.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].progress.what, TOVREK_PROGRESS_WHAT_ANSWERED_BY);
  EXPECT_EQ(found[0].progress.verdict, TOVREK_ANSWER_VERDICT_MACHINE);
  EXPECT_EQ(found[1].progress.what, TOVREK_PROGRESS_WHAT_BEEP);
  EXPECT_NEAR(found[1].progress.frequency_hz, 1000, 10);
  EXPECT_NEAR(double(found[1].progress.length_ms), 500, 40);
#endif
}

TEST_F(CallDetectionTest, InBandDigitsAreHeardWhenDetectionIsAlwaysOn) {
  TOVREK_DETECTION_NEEDS_SPANDSP();
#if defined(TOVREK_HAVE_SPANDSP)
  // Telephone events agreed: in-band digits are listened for only when asked.
  face(kDetectPcmuEvents);
  far_end_sends(engine::testing::spandsp_keys("1", 80, 80));
  // The same kind of tone is sent before detection is asked for and must raise nothing. This also
  // means no clearing is needed before the keys are collected below.
  EXPECT_TRUE(heard_of(TOVREK_EVENT_KIND_IN_BAND_DIGIT).empty());
  ASSERT_EQ(tovrek_call_dtmf_detection(handle, call_a, 2), TOVREK_STATUS_OK) << last_error_text();
  // These four keys lie in the four different rows of the keypad, so each row's low tone has to be
  // recognised.
  far_end_sends(engine::testing::spandsp_keys("159#", 80, 80));
  std::string keys;
  for (const auto& e : heard_of(TOVREK_EVENT_KIND_IN_BAND_DIGIT)) {
    EXPECT_EQ(e.call, call_a);
    // The event carries the digit as a character code, so the keys can be joined and compared as
    // text, in the order they were heard.
    keys.push_back(static_cast<char>(e.media.digit));
  }
  EXPECT_EQ(keys, "159#");
#endif
}

// Capabilities are asked of the library itself, so this test needs no stack and uses no fixture.
TEST(DetectionCapabilities, RecordingTextAndProgressAreClaimed) {
  TovrekCapabilities capabilities{};
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  // Each feature bit is tested alone, so a failure names the one that is missing.
  for (uint32_t feature : {TOVREK_FEATURE_RECORDING, TOVREK_FEATURE_TEXT, TOVREK_FEATURE_PROGRESS})
    EXPECT_NE(capabilities.features & feature, 0u) << feature;
}

}  // namespace
}  // namespace tovrek::ffi
