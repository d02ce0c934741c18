// The host's controls of a call reach its running media session at once.
#include "tovrek/engine/call_controls.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {

using session::MediaSession;
using session::ProgressConfig;

namespace {

using EngineControlsTest = EngineTest;

// Sets three controls on a live session, then reverses two of them, reading the session's own
// state under its lock each time. The first guard sits in a block so that it is released before
// the next controls are applied.
TEST_F(EngineControlsTest, ControlsReachTheRunningSession) {
  session::SharedMediaSession& shared = add_session(3);
  const session::ConsentTone beep{Duration::from_millis(200), Duration::from_secs(15), 1400, -18, true};
  ASSERT_TRUE(set_consent_tone(engine, 3, beep));
  ASSERT_TRUE(set_dtmf_detection(engine, 3, session::DtmfDetection::Off));
  ASSERT_TRUE(detect_progress(engine, 3, ProgressConfig{}));
  {
    MediaSession::Guard s = MediaSession::lock(shared);
    EXPECT_EQ(s->signals.consent_tone, beep);
    // The tone is stored as configured, but no sender is made for it until a recording runs.
    EXPECT_FALSE(s->signals.send_tone) << "no recording runs";
    EXPECT_FALSE(s->signals.inband.dtmf);
    EXPECT_TRUE(s->signals.inband.progress_detector);
  }
  ASSERT_TRUE(set_consent_tone(engine, 3, std::nullopt));
  ProgressConfig off;
  // A config with listen off is how detection is stopped: both the stored config and the detector
  // are gone afterwards.
  off.listen = false;
  ASSERT_TRUE(detect_progress(engine, 3, off));
  MediaSession::Guard s = MediaSession::lock(shared);
  EXPECT_FALSE(s->signals.consent_tone);
  EXPECT_FALSE(s->signals.inband.progress_config);
  EXPECT_FALSE(s->signals.inband.progress_detector);
}

// Call 9 was never given a session, so the control reports an error instead of keeping the setting
// for later.
TEST_F(EngineControlsTest, ProgressDetectionNeedsTheCallsMedia) {
  const auto refused = detect_progress(engine, 9, ProgressConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, session::MediaError::Kind::NoSuchCall);
}

}  // namespace
}  // namespace tovrek::engine::testing
