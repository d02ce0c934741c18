// Frames crossing to the host at the rate it chose.
#include <vector>

#include "tovrek/session/app_audio.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaSession;

namespace {

class AppAudioTest : public PipelineTest {
 protected:
  MediaSession& opus() { return start("111", "a=rtpmap:111 opus/48000/2\r\n"); }
};

TEST_F(AppAudioTest, AnOpusCallAtSixteenKilohertzTakesAndGivesThreeHundredTwentySamples) {
  MediaSession& s = opus();
  EXPECT_EQ(s.app_rate(), 48000u);
  EXPECT_EQ(s.app_frame_samples(), 960u);
  ASSERT_TRUE(s.set_app_rate(16000));
  EXPECT_EQ(s.app_rate(), 16000u);
  // Both sizes are one 20 ms frame: 16000 × 0.02 = 320 for the host, 48000 × 0.02 = 960 for the
  // codec.
  EXPECT_EQ(s.app_frame_samples(), 320u);

  // The buffer is longer than a frame and filled with a marker value, so the 80 samples past the
  // 320 written show that playback stays within one frame.
  std::vector<int16_t> out(400, 0x7777);
  EXPECT_EQ(session::media_playback(s, out), session::PlayedFrame::Silence);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 320, 0), 320);
  EXPECT_EQ(std::count(out.begin() + 320, out.end(), 0x7777), 80);

  const std::vector<int16_t> captured(320, 1000);
  now_ = now_ + Duration::from_millis(20);
  auto sent = session::media_capture(s, captured, now_);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent);
  EXPECT_EQ(rtp::parse_rtp_header((*sent)->payload)->payload_type, 111);
  // The RTP clock follows the codec, not the host: 320 samples taken in still move it by 960.
  EXPECT_EQ(s.rtp.send_state().timestamp - s.rtp.timestamp_anchor()->second, 960u) << "one 20 ms frame";
  ASSERT_TRUE(s.app_io.converter);
  EXPECT_EQ(s.app_io.converter->frame.size(), 960u) << "its buffer came back";
}

TEST_F(AppAudioTest, OnlyFourRatesAreTakenAndNoneGoesBackToTheCodecRate) {
  MediaSession& s = opus();
  auto refused = s.set_app_rate(22050);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "an application rate of 22050 Hz; it is 8000, 16000, 24000 or 48000");
  // A refused rate leaves the one in force as it was.
  EXPECT_EQ(s.app_rate(), 48000u);
  ASSERT_TRUE(s.set_app_rate(8000));
  ASSERT_TRUE(s.set_app_rate(std::nullopt));
  EXPECT_EQ(s.app_frame_samples(), 960u);
  // Going back to the codec rate also removes the converter.
  EXPECT_EQ(s.app_converter(), nullptr);
}

TEST_F(AppAudioTest, TheCodecsOwnRateNeedsNoConverter) {
  MediaSession& s = start("0");
  ASSERT_TRUE(s.set_app_rate(8000));
  EXPECT_EQ(s.app_converter(), nullptr);
  EXPECT_EQ(s.app_frame_samples(), 160u);
  ASSERT_TRUE(s.set_app_rate(16000));
  ASSERT_NE(s.app_converter(), nullptr);
  EXPECT_EQ(s.app_frame_samples(), 320u);
}

TEST_F(AppAudioTest, ACodecChangeRebuildsTheConverter) {
  MediaSession& s = start("0");
  ASSERT_TRUE(s.set_app_rate(16000));
  ASSERT_NE(s.app_converter(), nullptr);
  EXPECT_EQ(s.app_io.converter->codec_rate, 8000u);
  auto opus = session::CodecState::create(session::Codec::Opus, 20);
  ASSERT_TRUE(opus);
  // The codec is replaced directly, without another set_app_rate. app_converter() has to notice
  // that the codec rate it was built for is out of date and build a new one; the host's 320
  // samples stay the same.
  s.codec = std::move(*opus);
  session::AppRateConverter* rebuilt = s.app_converter();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->codec_rate, 48000u);
  EXPECT_EQ(rebuilt->frame.size(), 960u);
  EXPECT_EQ(rebuilt->app_frame, 320u);
}

}  // namespace
}  // namespace tovrek::engine::testing
