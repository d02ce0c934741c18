/*
 * Tests the queue that holds a session's media events and wakes the engine through a shared
 * WakeQueue, along with the event names and the mapping between keypad digits and their codes.
 */
#include "tovrek/session/event_queue.hpp"

#include <gtest/gtest.h>

namespace tovrek::engine {

using session::MediaEvent;
using session::dtmf_event_digit;

namespace {

MediaEvent queued_stalled(uint64_t ms) { return MediaEvent{MediaEvent::Stalled{Duration::from_millis(ms)}}; }

TEST(MediaEventQueue, FirstEventAfterADrainWakesTheEngineOnce) {
  auto wake = std::make_shared<session::WakeQueue>();
  session::MediaEventQueue queue;
  queue.push(queued_stalled(1));  // before the link: waits
  EXPECT_FALSE(wake->take());
  queue.link(7, wake);  // already holding an event: wakes at once
  EXPECT_EQ(wake->take(), 7u);
  queue.push(queued_stalled(2));
  EXPECT_FALSE(wake->take());  // still notified
  ASSERT_TRUE(queue.pop());
  ASSERT_TRUE(queue.pop());
  EXPECT_FALSE(queue.pop());
  // Being empty is not enough to allow another wake; the reader has to clear the flag after
  // draining.
  queue.clear_notified();
  queue.push(queued_stalled(3));
  queue.push(queued_stalled(4));
  EXPECT_EQ(wake->take(), 7u);
  // The second push found the queue already notified, so the two events gave a single wake.
  EXPECT_FALSE(wake->take());
}

TEST(MediaEventQueue, EventsKeepTheirOrderAndNames) {
  session::MediaEventQueue queue(3);
  queue.push(MediaEvent{MediaEvent::Started{session::Codec::Opus, session::Direction::SendRecv}});
  queue.push(MediaEvent{MediaEvent::Failed{session::MediaError::of(session::MediaError::Kind::IcePathLost)}});
  queue.push(MediaEvent{MediaEvent::TextReceived{"hi", 1}});
  for (std::string_view name : {"Started", "Failed", "TextReceived"}) {
    auto e = queue.pop();
    ASSERT_TRUE(e);
    EXPECT_EQ(session::media_event_name(*e), name);
  }
}

TEST(MediaEvent, DigitsBeyondTheKeypadKeepOnlyTheirCode) {
  EXPECT_EQ(dtmf_event_digit(11), U'#');
  EXPECT_EQ(dtmf_event_digit(15), U'D');
  // 15 is the last code with a key, so 16 must give no digit.
  EXPECT_EQ(dtmf_event_digit(16), std::nullopt);
  // Each key must survive the way to its code and back. The code is dereferenced unchecked, so
  // every key listed needs one.
  for (char32_t key : std::u32string_view(U"0123456789*#ABCD"))
    EXPECT_EQ(dtmf_event_digit(*session::dtmf_event_code(key)), key);
}

}  // namespace
}  // namespace tovrek::engine
