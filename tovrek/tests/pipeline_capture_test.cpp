// The send pipeline: what one captured frame puts on the wire.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tovrek-media/g711.hpp"
#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaSession;
using session::call_send_dtmf_body;

namespace {

constexpr std::string_view kEvents = "101\r\na=rtpmap:101 telephone-event/8000\r\n";

std::vector<int16_t> capture_sine(size_t n, double hz, double rate, double amplitude = 8000, size_t offset = 0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i + offset) / rate)));
  return out;
}

// Sessions are started with the formats a test needs, then fed one captured frame at a time. A
// frame may send nothing, so the packets collected by run can be fewer than the frames; tests
// compare the two counts to see what was held back.
class CaptureTest : public PipelineTest {
 protected:
  MediaSession& pcmu_with_events() { return start("0 101", "a=rtpmap:101 telephone-event/8000\r\n"); }
  // The packets of `frames` silent frames, skipping frames that sent none.
  std::vector<Sent> run(size_t frames) {
    std::vector<Sent> sent;
    for (size_t i = 0; i < frames; ++i)
      if (auto p = capture_silence()) sent.push_back(std::move(*p));
    return sent;
  }
};

TEST_F(CaptureTest, AHundredMillisecondDigitGrowsThenEndsThreeTimes) {
  MediaSession& s = pcmu_with_events();
  const uint32_t start_ts = s.rtp.send_state().timestamp;
  ASSERT_EQ(call_send_dtmf_body(s, "1", Duration::from_millis(100)), 1u);
  const auto sent = run(7);
  ASSERT_EQ(sent.size(), 7u);
  // 100 ms at 8000 Hz is 800 ticks, reached in five frames of 160. The fifth packet already
  // carries the end bit and two repeats follow, so that a lost packet does not leave the digit
  // open.
  const std::vector<uint32_t> durations{160, 320, 480, 640, 800, 800, 800};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto h = sent[i].header();
    EXPECT_EQ(h.payload_type, 101);
    // The timestamp stays at the start of the event for all of its packets; the growing duration
    // is what tells them apart.
    EXPECT_EQ(h.timestamp, start_ts);
    EXPECT_EQ(h.marker, i == 0);
    EXPECT_EQ(sent[i].event_duration(), durations[i]);
    EXPECT_EQ(sent[i].event_end(), i >= 4);
    EXPECT_EQ(h.payload[0], 1);
    // The low six bits of the second byte are the volume; the end bit sits at the top of the same
    // byte and is masked off.
    EXPECT_EQ(h.payload[1] & 0x3F, 10) << "volume";
  }
  EXPECT_EQ(s.counters.packets_sent, 7u);
  // Each event payload is 4 bytes, so 7 packets make 28.
  EXPECT_EQ(s.counters.octets_sent, 28u);
}

TEST_F(CaptureTest, TheNextDigitWaitsThreeFramesOfAudio) {
  MediaSession& s = pcmu_with_events();
  const uint32_t start_ts = s.rtp.send_state().timestamp;
  ASSERT_EQ(call_send_dtmf_body(s, "12", Duration::from_millis(100)), 2u);
  const auto sent = run(11);
  ASSERT_EQ(sent.size(), 11u);
  for (size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(sent[i].header().payload_type, 0) << i;
    // The clock ran on under the first digit: 7 frames × 160 = 1120, the timestamp of the first
    // audio frame after it.
    EXPECT_EQ(sent[i].header().timestamp, start_ts + 1120 + 160 * (i - 7)) << i;
  }
  const auto second = sent[10].header();
  EXPECT_EQ(second.payload_type, 101);
  EXPECT_EQ(second.payload[0], 2);
  EXPECT_TRUE(second.marker);
  // Three audio frames add 480, so the second digit starts at 1600 and takes its own marker.
  EXPECT_EQ(second.timestamp, start_ts + 1120 + 480);
}

TEST_F(CaptureTest, ADigitWithinOneFrameEndsAtOnceAndRepeatsTwice) {
  // A 60 ms frame is 480 samples and the 40 ms digit just 320, so the first packet is start and
  // end at once. The duration is the digit's own, not rounded up to the frame.
  entry.frame_ms = 60;
  MediaSession& s = pcmu_with_events();
  ASSERT_EQ(call_send_dtmf_body(s, "#", Duration::from_millis(40)), 1u);
  const auto sent = run(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].header().marker);
  for (const Sent& p : sent) {
    EXPECT_TRUE(p.event_end());
    EXPECT_EQ(p.event_duration(), 320u);
    EXPECT_EQ(p.header().payload[0], 11);
  }
  EXPECT_FALSE(sent[1].header().marker);
  EXPECT_EQ(sent[1].payload()[0], sent[2].payload()[0]);
}

// 2 s at 48 kHz passes the 16-bit duration field: the event goes on in a
// second segment instead of sticking at 65535.
TEST_F(CaptureTest, ALongOpusDigitContinuesInANewSegment) {
  MediaSession& s = start("111 101", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n");
  const uint32_t start_ts = s.rtp.send_state().timestamp;
  ASSERT_EQ(call_send_dtmf_body(s, "5", Duration::from_secs(2)), 1u);
  // 2 s is 100 frames of 960 ticks, and the end packet is repeated twice more.
  const auto sent = run(100 + 2);
  ASSERT_EQ(sent.size(), 102u);
  uint32_t covered = 0;
  size_t segments = 0;
  uint32_t segment_ts = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto h = sent[i].header();
    ASSERT_EQ(h.payload_type, 101);
    // A changed timestamp is how a new segment shows. After 68 frames the duration would be 65280;
    // a 69th would make 66240, past what 16 bits hold.
    if (i == 0 || h.timestamp != segment_ts) ++segments;
    segment_ts = h.timestamp;
    // Measured from the start of the digit, the point reached does not depend on where the
    // segments split. It must grow by one frame each time, without gap or overlap, and stay at
    // 96000 during the repeats.
    const uint32_t reach = h.timestamp - start_ts + sent[i].event_duration();
    EXPECT_EQ(reach, i < 100 ? 960 * (i + 1) : 96000u) << i;
    EXPECT_GE(reach, covered);
    covered = reach;
    // The second segment continues the same key press, so it carries no marker, and the first
    // segment closes without an end bit.
    EXPECT_EQ(h.marker, i == 0) << i;
    EXPECT_EQ(sent[i].event_end(), i >= 99) << i;
  }
  EXPECT_EQ(segments, 2u);
}

TEST_F(CaptureTest, StoppingMidEventSendsNoEndPacket) {
  MediaSession& s = pcmu_with_events();
  ASSERT_EQ(call_send_dtmf_body(s, "19", Duration::from_secs(1)), 2u);
  const auto before = run(3);
  // Drops the digit being sent and the 9 still waiting, so the next frame is ordinary audio.
  s.stop_dialling();
  const auto after = run(3);
  for (const Sent& p : before) EXPECT_FALSE(p.event_end());
  ASSERT_EQ(after.size(), 3u);
  for (const Sent& p : after) EXPECT_EQ(p.header().payload_type, 0) << "audio at once";
}

TEST_F(CaptureTest, WaitingEventsAreDroppedWhenEventsAreNegotiatedAway) {
  MediaSession& s = pcmu_with_events();
  ASSERT_EQ(call_send_dtmf_body(s, "123", Duration::from_millis(100)), 3u);
  // Acts as a renegotiation that leaves out telephone events. The queued digits have no payload
  // type to go under any more, and the next frame clears them and sends its audio.
  s.negotiated.telephone_event_remote.reset();
  const auto sent = run(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header().payload_type, 0);
  EXPECT_TRUE(s.dialling.queued.empty());
}

// Without keys yet nothing can go out, and the digits wait for them.
TEST_F(CaptureTest, DigitsWaitForSrtpKeys) {
  MediaSession& s = pcmu_with_events();
  rtp::RtpStreamConfig config;
  config.remote = kPeer;
  config.clock_rate = 8000;
  config.payload_type = 0;
  config.playout = rtp::call_playout_config(160);
  // Replaces the running stream with one that must not send before its keys are installed.
  s.rtp = rtp::RtpStream::new_awaiting_keys(config, rtp::SrtpParams{}, 0.5);
  ASSERT_EQ(call_send_dtmf_body(s, "7", Duration::from_millis(100)), 1u);
  EXPECT_TRUE(run(3).empty());
  // The digit is still whole: a frame that cannot be sent must not use up any of its duration.
  EXPECT_EQ(s.dialling.queued.size(), 1u);
  EXPECT_EQ(s.rtp.send_state().timestamp, 0u) << "a refused frame does not move the clock";

  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 14> salt{};
  ASSERT_TRUE(s.rtp.install_srtp(rtp::SrtpSession(rtp::SrtpParams{}, rtp::SrtpMasterKey::make(key, salt),
                                                  rtp::SrtpParams{}, rtp::SrtpMasterKey::make(key, salt))));
  const auto sent = run(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header().payload_type, 101);
  // A digit leaves the queue when its first packet goes out, not when it ends.
  EXPECT_TRUE(s.dialling.queued.empty());
}

TEST_F(CaptureTest, AFrameBeforeIceSelectsIsDroppedAndTheClockWaits) {
  prepare_plan();
  MediaSession& s = start("0", "a=rtcp-mux\r\n" + std::string(kPeerIce));
  ASSERT_TRUE(std::holds_alternative<session::SessionIce::Full>(s.ice.value));
  const uint32_t ts = s.rtp.send_state().timestamp;
  EXPECT_TRUE(run(3).empty());
  // Unlike a direction that forbids sending, a missing path holds the clock, so the first packet
  // later starts at the timestamp the stream began with.
  EXPECT_EQ(s.rtp.send_state().timestamp, ts);
  EXPECT_EQ(s.counters.packets_sent, 0u);

  s.ice.value = session::SessionIce::None{};  // as once a path is there
  const auto sent = run(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header().timestamp, ts);
}

TEST_F(CaptureTest, SuppressedSilenceMarksTheNextPacket) {
  entry.silence_suppression = true;
  MediaSession& s = start("0");
  const auto tone = capture_sine(160, 440, 8000);
  std::vector<Sent> sent;
  for (int i = 0; i < 5; ++i)
    if (auto p = capture(tone)) sent.push_back(std::move(*p));
  ASSERT_EQ(sent.size(), 5u);
  const uint32_t last = sent.back().header().timestamp;
  size_t quiet = 0;
  // Counts the silent frames that sent nothing. The first ones may still go out during the
  // hangover, hence the loose bound of 15 out of 30.
  for (int i = 0; i < 30; ++i) quiet += capture_silence() ? 0 : 1;
  EXPECT_GE(quiet, 15u) << "silence after the hangover sends nothing";
  auto next = capture(tone);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->header().marker);
  // The clock runs through suppressed frames: 30 silent ones and the step to this one make 31 ×
  // 160. The marker tells the receiver that a new stretch of speech starts after the gap.
  EXPECT_EQ(next->header().timestamp, last + 160 * 31);
  EXPECT_FALSE(sent[1].header().marker);
  (void)s;
}

TEST_F(CaptureTest, KeypadTonesAreNeverSuppressed) {
  entry.silence_suppression = true;
  MediaSession& s = start("0");
  ASSERT_EQ(s.queue_dtmf("1", Duration::from_millis(200)), 1u);
  // 260 ms in frames of 20 ms is 13. The pause has to go out too, although it is silent, or the
  // far end could not tell two equal digits apart.
  EXPECT_EQ(run(13).size(), 13u) << "200 ms of tone and its 60 ms pause";
  EXPECT_TRUE(run(3).empty()) << "then the silence is suppressed";
}

TEST_F(CaptureTest, HeldAudioIsSilenceOrTheApplicationsFrames) {
  for (const bool app_frames : {false, true}) {
    SCOPED_TRACE(app_frames);
    // Clearing the sessions lets start build a new one from the changed entry on each pass.
    tables.media_sessions.clear();
    entry.held_frames = app_frames;
    MediaSession& s = start("0");
    s.sending.holding = true;
    const auto tone = capture_sine(160, 440, 8000);
    auto sent = capture(tone);
    ASSERT_TRUE(sent);
    Bytes expected(160);
    // On hold the captured tone is replaced by coded silence, unless the entry lets the
    // application's own frames through. The stream itself goes on either way.
    media::g711_encode(media::G711Law::MuLaw, app_frames ? tone : std::vector<int16_t>(160, 0), expected);
    const ByteSpan payload = sent->payload();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), expected.begin(), expected.end()));
  }
}

TEST_F(CaptureTest, KeypadTonesReplaceTheAudioThenItComesBack) {
  MediaSession& s = start("0");
  ASSERT_EQ(s.queue_dtmf("5", Duration::from_millis(50)), 1u);  // 400 tone + 480 pause samples
  const auto tone = capture_sine(160 * 6, 440, 8000);
  std::vector<int16_t> played;
  for (int i = 0; i < 6; ++i) {
    auto sent = capture(std::span(tone).subspan(160 * i, 160));
    ASSERT_TRUE(sent);
    std::vector<int16_t> decoded(160);
    media::g711_decode(media::G711Law::MuLaw, sent->payload(), decoded);
    played.insert(played.end(), decoded.begin(), decoded.end());
  }
  // The reference takes the same trip through mu-law as the sent audio. The coding loses
  // precision, so comparing with the raw tone would fail.
  std::vector<int16_t> captured(tone.size());
  std::vector<uint8_t> coded(tone.size());
  media::g711_encode(media::G711Law::MuLaw, tone, coded);
  media::g711_decode(media::G711Law::MuLaw, coded, captured);
  EXPECT_NE(std::vector<int16_t>(played.begin(), played.begin() + 400),
            std::vector<int16_t>(captured.begin(), captured.begin() + 400));
  EXPECT_EQ(std::count(played.begin() + 400, played.begin() + 880, 0), 480) << "the pause";
  // Tone and pause end at sample 880, in the middle of the sixth frame: its first 80 samples are
  // still pause and the last 80 are captured audio again.
  EXPECT_TRUE(std::equal(played.begin() + 880, played.end(), captured.begin() + 880)) << "within the same frame";
}

TEST_F(CaptureTest, ADirectionThatForbidsSendingSendsNothing) {
  MediaSession& s = start("0", "a=recvonly\r\n");
  const uint32_t ts = s.rtp.send_state().timestamp;
  EXPECT_TRUE(run(2).empty());
  // Two frames of 160 passed unsent, yet the timestamp moves by 320, so a later change of
  // direction resumes at the right time.
  EXPECT_EQ(s.rtp.send_state().timestamp, ts + 320) << "the clock goes on";
}

// ---- digits queued

TEST_F(CaptureTest, DigitsQueueAsEventsOfTheirDuration) {
  MediaSession& s = pcmu_with_events();
  ASSERT_EQ(call_send_dtmf_body(s, "12#", Duration::from_millis(100)), 3u);
  std::vector<std::pair<uint8_t, uint32_t>> queued;
  for (const session::QueuedDigit& d : s.dialling.queued) queued.emplace_back(d.event, d.duration);
  // Durations are queued in clock ticks, 100 ms × 8 = 800, and # is event 11.
  EXPECT_EQ(queued, (std::vector<std::pair<uint8_t, uint32_t>>{{1, 800}, {2, 800}, {11, 800}}));
  ASSERT_EQ(call_send_dtmf_body(s, "abcd", Duration::from_millis(100)), 4u);
  std::vector<uint8_t> letters;
  for (const session::QueuedDigit& d : s.dialling.queued) letters.push_back(d.event);
  // The letters are taken in lower case as well and become events 12 to 15. The first three
  // entries are the digits queued before.
  EXPECT_EQ(std::vector<uint8_t>(letters.begin() + 3, letters.end()), (std::vector<uint8_t>{12, 13, 14, 15}));
}

TEST_F(CaptureTest, DigitRequestsAreCheckedWholeBeforeQueueing) {
  struct Case {
    std::string digits;
    uint64_t millis;
    std::string refusal;  // empty: taken
  };
  // The limits are inclusive: 40 and 10000 ms pass, 39 and 10001 do not. In "1x" the first key is
  // good, but the request is refused as a whole and nothing of it is queued.
  const std::vector<Case> cases{
      {"1x", 100, "no keypad has 'x'"},
      {"1", 39, "a digit of 39 ms; equipment recognises 40 ms and up"},
      {"1", 40, ""},
      {"1", 10000, ""},
      {"1", 10001, "a digit of 10001 ms; no key is held for more than 10000 ms"},
  };
  for (const bool events : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.digits + " " + std::to_string(c.millis) + (events ? " events" : " tones"));
      tables.media_sessions.clear();
      MediaSession& s = events ? pcmu_with_events() : start("0");
      auto queued = call_send_dtmf_body(s, c.digits, Duration::from_millis(c.millis));
      if (c.refusal.empty()) {
        EXPECT_EQ(queued, 1u);
      } else {
        ASSERT_FALSE(queued);
        EXPECT_EQ(to_string(queued.error()), c.refusal);
        EXPECT_TRUE(s.dialling.queued.empty());
        // Events and in-band tones wait in separate queues; both must be empty after a refusal,
        // whichever way the call sends digits.
        EXPECT_TRUE(s.signals.inband_digits.empty());
      }
    }
  }
}

TEST_F(CaptureTest, AtMostThirtyTwoDigitsWait) {
  for (const bool events : {true, false}) {
    SCOPED_TRACE(events);
    tables.media_sessions.clear();
    MediaSession& s = events ? pcmu_with_events() : start("0");
    const Duration d = Duration::from_millis(100);
    ASSERT_EQ(call_send_dtmf_body(s, std::string(30, '5'), d), 30u);
    // 30 + 3 would be 33, so none of the three is taken. The two that follow still fit and fill
    // the queue to exactly 32, which also shows that the refused request left nothing behind.
    auto three = call_send_dtmf_body(s, "123", d);
    ASSERT_FALSE(three);
    EXPECT_EQ(to_string(three.error()), "too many digits are already waiting to be sent");
    EXPECT_EQ(call_send_dtmf_body(s, "12", d), 2u);
    EXPECT_EQ(events ? s.dialling.queued.size() : s.signals.inband_digits.size(), 32u);
  }
}

TEST(KeyReader, ReadsKeysAndNamesTheFirstStranger) {
  // The last two bytes are one character in UTF-8. The reader must name it whole, as a refusal
  // holding half of it would not be valid text.
  session::KeyReader reader("9*#D\xC3\xA9");
  std::vector<session::Key> keys;
  // A key, an empty result at the end of the text, or an error for a character no keypad has. Here
  // the loop has to leave by the error.
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      EXPECT_EQ(to_string(key.error()), "no keypad has '\xC3\xA9'");
      break;
    }
    if (!*key) break;
    keys.push_back(**key);
  }
  // The first number is the kind of key and the second its index where it has one: 9 is {0, 9},
  // star {1, 0}, hash {2, 0}, and D the fourth letter, {3, 3}.
  EXPECT_EQ(keys, (std::vector<session::Key>{{0, 9}, {1, 0}, {2, 0}, {3, 3}}));
}

}  // namespace
}  // namespace tovrek::engine::testing
