// Counts every operator new of the test program to show that a running
// call's frames, both ways, allocate nothing once their buffers have grown.
#include <array>
#include <vector>

#include "testing/allocations.hpp"
#include "tovrek-media/tests/signals.hpp"
#include "tovrek/session/app_audio.hpp"
#include "tovrek/session/dtmf_queue.hpp"
#include "tovrek/tests/pipeline_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaSession;

namespace {

class PipelineAllocationTest : public PipelineTest {
 protected:
  // `frames` frames each way: the far end's packet in, one played, one captured;
  // a digit queued every 40 frames. The allocations counted. `grow` lengthens
  // each looped packet to the largest Opus payload, so that every playout
  // slot's storage has grown before the count. Without `digits` none is queued.
  uint64_t run(MediaSession& s, size_t frames, bool events, bool grow = false, bool digits = true) {
    const size_t n = s.codec.frame_samples();
    const auto voice = media::test::speech_like(n * 50, session::codec_info(s.codec.codec()).sample_rate, 9000);
    std::array<uint8_t, 1500> wire{};
    std::vector<int16_t> out(n);
    const uint64_t before = tovrek::testing::allocation_count();
    for (size_t i = 0; i < frames; ++i) {
      const auto frame = std::span(voice).subspan(n * (i % 50), n);
      if (digits && i % 40 == 0) {
        auto queued = events ? session::call_send_dtmf_body(s, "1", Duration::from_millis(100))
                             : s.queue_dtmf("1", Duration::from_millis(100));
        EXPECT_TRUE(queued);
      }
      now_ = now_ + Duration::from_millis(20);
      auto sent = session::media_capture(s, frame, now_);
      EXPECT_TRUE(sent);
      if (sent && *sent) {
        // Our own packet, looped back as the far end's.
        wire.fill(0);
        std::copy((*sent)->payload.begin(), (*sent)->payload.end(), wire.begin());
        const size_t length = grow ? 12 + 1275 : (*sent)->payload.size();
        s.rtp.receive_rtp(std::span(wire).first(length), kPeer, now_);
      }
      session::media_playback(s, out);
    }
    return tovrek::testing::allocation_count() - before;
  }
};

TEST_F(PipelineAllocationTest, FramesBothWaysAllocateNothingWithDigitsRunning) {
  struct Case {
    std::string formats;
    std::string lines;
    bool events;
  };
  const std::vector<Case> cases{
      {"0 101", "a=rtpmap:101 telephone-event/8000\r\n", true},
      {"0", "", false},
      {"9", "", false},
      {"111 101", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formats);
    tables.media_sessions.clear();
    MediaSession& s = start(c.formats, c.lines);
    ASSERT_EQ(s.negotiated.telephone_event_remote.has_value(), c.events);
    // Our own keypad tones come back here; hearing them would queue events.
    set_dtmf_detection(s, session::DtmfDetection::Off);
    run(s, 300, c.events, true);  // warm-up: the playout slots and scratch buffers grow
    run(s, 100, c.events);
    EXPECT_EQ(run(s, 1000, c.events), 0u);
    EXPECT_GT(s.counters.packets_sent, 1000u);
  }
}

TEST_F(PipelineAllocationTest, ListeningToReceivedAudioAllocatesNothing) {
  for (const std::string formats : {"0", "111"}) {
    SCOPED_TRACE(formats);
    tables.media_sessions.clear();
    MediaSession& s = start(formats, formats == "111" ? "a=rtpmap:111 opus/48000/2\r\n" : "");
    set_dtmf_detection(s, session::DtmfDetection::Always);
    session::progress_detection_start(s, session::ProgressConfig{});
    run(s, 300, false, true, false);
    EXPECT_EQ(run(s, 1000, false, false, false), 0u);
    EXPECT_TRUE(s.signals.inband.dtmf);
  }
}

}  // namespace
}  // namespace tovrek::engine::testing
