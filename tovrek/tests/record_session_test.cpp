// A call's media session recording through its pipelines: start and stop,
// the recorded length, and a recording that ends by itself when the disk fills.
#include <gtest/gtest.h>

#include "tovrek/engine/engine.hpp"
#include "tovrek/record/stop_all_recordings.hpp"
#include "tovrek/session/pipeline_taps.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"
#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using record::RecordingOptions;
using record::recording_append;
using session::MediaSession;
using session::record_sent;

namespace {

using tovrek::testing::ScratchDir;

// Records calls through a media session and checks the length, the rate and the way a recording
// ends. record_start() puts a recorder in the session's taps, the send and receive pipelines feed
// it one side each, and record_stop(), a write error or a teardown takes it out again. Samples are
// written once both sides have a frame, so a lone sent frame waits for its received partner. The
// files are read back with soxi after the recorder is gone, when their headers are complete.
class SessionRecordingTest : public PipelineTest {
 protected:
  MediaSession& pcmu_call() { return start("0"); }
  ScratchDir dir{"session-record"};
};

TEST_F(SessionRecordingTest, StartingTwiceAndStoppingTwiceAreRefused) {
  MediaSession& s = pcmu_call();
  EXPECT_FALSE(s.recorded_ms());
  ASSERT_TRUE(s.record_start(open_record_file(dir.path("a.wav")), RecordingOptions{}));
  // The second file is opened, and so created, before the session refuses it; the size check below
  // shows that no header was written to it.
  auto again = s.record_start(open_record_file(dir.path("b.wav")), RecordingOptions{});
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "this call is already being recorded");
  EXPECT_EQ(std::filesystem::file_size(dir.path("b.wav")), 0u) << "the refused file is closed unwritten";
  // The refusal must leave the first recording running, or this stop would fail.
  ASSERT_TRUE(s.record_stop());
  auto twice = s.record_stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, session::MediaError::Kind::NotRecording);
  EXPECT_EQ(to_string(twice.error()), "nothing is being recorded on this call");
}

TEST_F(SessionRecordingTest, BothPipelinesFeedTheRecordingAtTheCodecRate) {
  MediaSession& s = pcmu_call();
  const std::string path = dir.path("call.wav");
  ASSERT_TRUE(s.record_start(open_record_file(path), RecordingOptions{}));
  // Each round gives 20 ms of sent and 20 ms of received audio, which together make one recorded
  // frame; 50 rounds are one second.
  for (int i = 0; i < 50; ++i) {
    capture(std::vector<int16_t>(160, 1000));
    play();
  }
  EXPECT_EQ(s.recorded_ms(), Duration::from_secs(1));
  ASSERT_TRUE(s.record_stop());
  EXPECT_FALSE(s.recorded_ms());
  EXPECT_EQ(peer_stdout({"soxi", "-r", path}), "8000");
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "8000");
  // This end's 1000 mixed with the silent far end at half level each.
  EXPECT_EQ(wav_samples(dir.read("call.wav")).front(), 500);
}

TEST_F(SessionRecordingTest, ADiskThatFillsEndsTheRecordingWithAnEvent) {
  MediaSession& s = pcmu_call();
  s.signals.send_tone.emplace(media::TonePlan::single(8000, 200, 14800, 1400, -18));
  // Room for the 80-byte header and 320 bytes of audio, which is 160 samples of 16 bits or one 20
  // ms frame.
  ASSERT_TRUE(s.record_start(open_full_after(dir.path("full.wav"), 80 + 320), RecordingOptions{}));
  // The first round fills the file exactly, and the second runs into the limit when its received
  // side completes the frame.
  for (int i = 0; i < 2; ++i) {
    record_sent(s, std::vector<int16_t>(160, 10));
    session::record_received(s, std::vector<int16_t>(160, 10));
  }
  EXPECT_FALSE(s.taps.recorder) << "the recording ended by itself";
  EXPECT_FALSE(s.signals.send_tone) << "and its consent tone with it";
  auto e = s.events.pop();
  ASSERT_TRUE(e);
  auto* stopped = std::get_if<session::MediaEvent::RecordingStopped>(&e->value);
  ASSERT_TRUE(stopped) << session::media_event_name(*e);
  EXPECT_EQ(to_string(stopped->reason), "recording: no storage space");
  // The frame that failed is not counted, so the event reports the one that reached the file.
  EXPECT_EQ(stopped->written, Duration::from_millis(20));
  // Frames after the fault go on without a recorder.
  record_sent(s, std::vector<int16_t>(160, 10));
  // One fault gives one event: the event popped above was the last, and later frames add none.
  EXPECT_TRUE(s.events.empty());
  // The header could still be brought up to date after the fault, because rewriting bytes already
  // in the file needs no more room.
  EXPECT_EQ(peer_stdout({"soxi", "-s", dir.path("full.wav")}), "160");
}

TEST_F(SessionRecordingTest, SixteenThousandFramesAtSixteenKilohertzAreOneSecond) {
  // The rtpmap says 8000 because G.722's RTP clock is fixed at that figure, although its audio
  // runs at 16000 Hz.
  MediaSession& s = start("9", "a=rtpmap:9 G722/8000\r\n");
  RecordingOptions o;
  ASSERT_TRUE(s.record_start(open_record_file(dir.path("wb.wav")), o));
  ASSERT_EQ(s.taps.recorder->file_rate, 16000u) << "the codec's own rate";
  // 20 ms at 16000 Hz is 320 samples, so 50 frames make 16000 samples. An empty span stands for
  // the side that has no audio.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(recording_append(*s.taps.recorder, std::vector<int16_t>(320, 0), {}));
  EXPECT_EQ(s.recorded_ms(), Duration::from_secs(1));
}

TEST_F(SessionRecordingTest, ANewCodecRateIsConvertedToTheFileRate) {
  MediaSession& s = pcmu_call();
  const std::string path = dir.path("change.wav");
  ASSERT_TRUE(s.record_start(open_record_file(path), RecordingOptions{}));
  record_sent(s, std::vector<int16_t>(160, 100));  // waits for its received side
  // Changes the input rate in the middle of a recording. The frame waiting at 8000 Hz has to be
  // written before the change, or it would be treated as 16000 Hz audio.
  session::recording_follows_codec(s, 16000);
  ASSERT_TRUE(s.taps.recorder);
  EXPECT_EQ(s.taps.recorder->codec_rate, 16000u);
  EXPECT_EQ(s.taps.recorder->file_rate, 8000u) << "the file keeps its rate";
  EXPECT_EQ(s.recorded_ms(), Duration::from_millis(20)) << "the waiting frame went out first";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(recording_append(*s.taps.recorder, std::vector<int16_t>(320, 0), {}));
  ASSERT_TRUE(s.record_stop());
  EXPECT_EQ(peer_stdout({"soxi", "-r", path}), "8000");
  const auto frames = std::stoul(peer_stdout({"soxi", "-s", path}));
  EXPECT_GT(frames, 8000u) << "20 ms, then about a second converted down";
  // 160 samples from before the change and 50 x 160 after conversion make 8160 at most; a rate
  // converter may keep back a few samples, so the count is not exact.
  EXPECT_LE(frames, 8160u);
}

TEST_F(SessionRecordingTest, TearingTheStackDownFinishesEveryRecording) {
  pcmu_call();
  const std::string path = dir.path("torn.wav");
  ASSERT_TRUE(media_session().record_start(open_record_file(path), RecordingOptions{}));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(recording_append(*media_session().taps.recorder, std::vector<int16_t>(160, 5), {}));
  static const std::array<uint8_t, 32> engine_seed{9};
  Engine engine(session::default_codec_catalogue(), ByteSpan(engine_seed));
  // Both tables now lead to the same session, which is why the stop through the engine can be seen
  // from media_session() below.
  engine.media.media_sessions[kCall] = tables.media_sessions[kCall];
  record::stop_all_recordings(engine);
  EXPECT_FALSE(media_session().taps.recorder);
  // Unlike the full disk above, a teardown ends the recording without a RecordingStopped event.
  EXPECT_TRUE(media_session().events.empty()) << "nothing is reported at tear-down";
  // 10 frames of 160 samples, complete in the file although record_stop() was not called by the
  // test.
  EXPECT_EQ(peer_stdout({"soxi", "-s", path}), "1600");
}

}  // namespace
}  // namespace tovrek::engine::testing
