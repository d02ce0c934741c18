// A local conference of running calls: who may join, what a tick pulls and
// pushes, the bounded rings, members leaving and the conference's recording.
#include <gtest/gtest.h>

#include "tovrek-rtp/wire.hpp"
#include "tovrek/local_conference/local_conference.hpp"
#include "tovrek/tests/conference_fixture.hpp"
#include "tovrek/tests/record_fixture.hpp"

namespace tovrek::engine::testing {

using local_conference::LocalConference;
using local_conference::LocalConferenceEvent;
using local_conference::MemberKind;
using local_conference::MixDirection;
using record::RecordingOptions;
using session::MediaError;

namespace {

using tovrek::testing::ScratchDir;

// Fixture for conferences built on the calls of CallsTest. It keeps one clock, and a test either
// lets tick() advance it or passes its own times to LocalConference::tick.
class ConferenceTest : public CallsTest {
 protected:
  // The defaults give a conference that includes this end, at 16000 Hz and with 16 places. The
  // value is moved out straight after the check, so use this only for settings that make() accepts
  // and call make() directly to test a refusal.
  LocalConference conference(bool local = true, uint32_t rate = 16000, uint64_t max = 16) {
    auto c = LocalConference::make(local, rate, max, 1);
    EXPECT_TRUE(c) << to_string(c.error());
    return std::move(*c);
  }
  // The clock moves before the call, so successive ticks are 20 ms apart. The default of 320
  // samples is 20 ms at 16000 Hz; a conference made at another rate needs another `mic`.
  Result<void, MediaError> tick(LocalConference& c, size_t mic = 320) {
    now_ = now_ + Duration::from_millis(20);
    return c.tick(std::vector<int16_t>(mic, 0), now_);
  }
  // Empties the event queue. Tests also call it for its effect alone, to discard the Joined events
  // before the step they watch.
  static std::vector<LocalConferenceEvent> drain(LocalConference& c) {
    std::vector<LocalConferenceEvent> out;
    while (auto e = c.pop_event()) out.push_back(std::move(*e));
    return out;
  }
  Instant now_ = Instant::from_millis(20'000);
};

using Joined = LocalConferenceEvent::Joined;
using Left = LocalConferenceEvent::Left;

// This end takes one of the 16 places, so 15 calls fill the conference and the sixteenth call is
// refused.
TEST_F(ConferenceTest, ThisEndAndCallsJoinUntilTheConferenceIsFull) {
  LocalConference c = conference();
  for (uint32_t id = 1; id <= 15; ++id) ASSERT_TRUE(c.add(id, pcmu_call(id))) << id;
  auto full = c.add(16, pcmu_call(16));
  ASSERT_FALSE(full);
  EXPECT_EQ(to_string(full.error()), "the conference holds 16 members and has no place left");
  // Call 3 is a member already. The conference is full as well, yet the answer is InConference, so
  // membership is checked ahead of room.
  auto again = c.add(3, tables.media_sessions[3]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, MediaError::Kind::InConference);
  const auto events = drain(c);
  // One event for this end and one for each of the 15 calls; the two refused adds left none.
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(events[0], (LocalConferenceEvent{Joined{MemberKind::Local, 0}}));
  EXPECT_EQ(events[1], (LocalConferenceEvent{Joined{MemberKind::Call, 1}}));
}

// The limit includes 60 ms itself. At 8000 Hz an 80 ms frame is 640 samples and is refused, while
// a 60 ms frame is 480 samples and joins.
TEST_F(ConferenceTest, FramesLongerThanSixtyMillisecondsCannotJoin) {
  LocalConference c = conference();
  auto r = c.add(1, pcmu_call(1, 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 8000 Hz with frames of "
            "640 samples");
  EXPECT_TRUE(c.add(2, pcmu_call(2, 60)));
}

// At 8000 Hz a tick makes 160 samples due and a 30 ms frame holds 240, so the debt returns to zero
// every three ticks, or 60 ms.
TEST_F(ConferenceTest, ThirtyMillisecondFramesArePulledTwiceInThreeTicks) {
  LocalConference c = conference();
  ASSERT_TRUE(c.add(1, pcmu_call(1, 30)));
  std::vector<uint64_t> owed;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(tick(c));
    // members() lists calls and not this end, so index 0 is the call even though this end has
    // joined.
    owed.push_back(c.members()[0].owed);
  }
  // 160 due and none pulled, 320 and one pulled, 240 and one pulled, again.
  EXPECT_EQ(owed, (std::vector<uint64_t>{160, 80, 0, 160, 80, 0}));
}

// One sample short is enough for a refusal: 16000 Hz for 20 ms is exactly 320 samples, and the
// tick reports an error instead of padding the frame.
TEST_F(ConferenceTest, ThisEndsFrameMustBeOneTwentyMillisecondFrame) {
  LocalConference c = conference();
  auto r = tick(c, 319);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "this end's frame in a conference is 320 samples, and 319 were given");
}

TEST_F(ConferenceTest, UnpolledPacketsDropTheOldestAndAreCounted) {
  LocalConference c = conference();
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  int ticks = 0;
  // Nothing polls the packets here, so the ring fills and then loses one for each new one. The cap
  // of 1200 ticks ends the test with a failure, not a hang, if drops are never counted.
  while (c.packets_dropped() < 3 && ticks < 1200) {
    ASSERT_TRUE(tick(c));
    ++ticks;
  }
  ASSERT_EQ(c.packets_dropped(), 3u);
  auto oldest = c.pop_transmit();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->call, 1u);
  EXPECT_EQ(oldest->destination, kPeer);
  auto header = rtp::parse_rtp_header(oldest->bytes);
  ASSERT_TRUE(header);
  // The cast wraps the sum to 16 bits as RTP sequence numbers do: an initial 65534 plus 3 gives 1,
  // where an uncast sum would be 65537 and never match.
  EXPECT_EQ(header->sequence, static_cast<uint16_t>(entry.random.initial_sequence + 3)) << "the three oldest went";
  // Starts at one for the packet already popped above, so the total shows that the ring was still
  // full after dropping.
  size_t left = 1;
  while (c.pop_transmit()) ++left;
  EXPECT_EQ(left, local_conference::kConferencePackets);
}

TEST_F(ConferenceTest, AMemberWhoseCallEndsLeaves) {
  LocalConference c = conference();
  auto session = pcmu_call(1);
  ASSERT_TRUE(c.add(1, session));
  ASSERT_TRUE(c.add(2, pcmu_call(2)));
  drain(c);
  // Only the flag in the shared session changes and the conference is not told; the next tick has
  // to notice it.
  session::MediaSession::lock(*session)->ended = true;
  ASSERT_TRUE(tick(c));
  EXPECT_FALSE(c.contains_call(1));
  EXPECT_TRUE(c.contains_call(2));
  const auto events = drain(c);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], (LocalConferenceEvent{Left{MemberKind::Call, 1, local_conference::Departure::CallEnded}}));
  // A session the engine dropped leaves the same way.
  tables.media_sessions.erase(2);
  // The test kept no handle to call 2's session, unlike call 1's, so erasing the table entry is
  // all that the tick has to go by.
  ASSERT_TRUE(tick(c));
  EXPECT_TRUE(c.members().empty());
}

TEST_F(ConferenceTest, RemovingAnUnknownMemberIsRefused) {
  LocalConference c = conference();
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  ASSERT_TRUE(c.remove(1));
  // The second removal fails and adds no event, so the last event below is still the one from the
  // first removal.
  EXPECT_EQ(c.remove(1).error().kind, MediaError::Kind::NotInConference);
  EXPECT_EQ(drain(c).back(), (LocalConferenceEvent{Left{MemberKind::Call, 1, local_conference::Departure::Removed}}));
}

// The stereo request is refused at the start, and the NotRecording answer from record_stop() shows
// that the refused start left no recording behind.
TEST_F(ConferenceTest, AConferenceIsRecordedInOneChannel) {
  ScratchDir dir("conference");
  LocalConference c = conference();
  RecordingOptions stereo;
  stereo.layout = record::RecordingLayout::Stereo;
  auto r = c.record_start(open_record_file(dir.path("s.wav")), stereo);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "a conference is recorded as one mix, in one channel, not in stereo");
  EXPECT_EQ(c.record_stop().error().kind, MediaError::Kind::NotRecording);
}

// With no local end, the tick takes an empty frame. The 50 ticks span one second of mix, timed
// from a clock that itself stays put.
TEST_F(ConferenceTest, WithoutThisEndTheMixIsSilentHereAndRecordedAtSixteenKilohertz) {
  ScratchDir dir("conference");
  LocalConference c = conference(false);
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  const std::string path = dir.path("mix.wav");
  ASSERT_TRUE(c.record_start(open_record_file(path), RecordingOptions{}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.tick({}, now_ + Duration::from_millis(20 * i)));
  // Filled with a non-zero pattern so the check can tell that pull_local() writes silence over the
  // whole buffer, even though it returns 0 samples.
  std::vector<int16_t> speaker(320, 0x1234);
  EXPECT_EQ(c.pull_local(speaker), 0u);
  EXPECT_EQ(speaker, std::vector<int16_t>(320, 0));
  ASSERT_TRUE(c.recorded_ms());
  ASSERT_TRUE(c.record_stop());
  // The file is inspected only once record_stop() has succeeded. soxi prints the sample rate for
  // -r and the channel count for -c.
  EXPECT_EQ(peer_stdout({"soxi", "-r", path}), "16000");
  EXPECT_EQ(peer_stdout({"soxi", "-c", path}), "1");
}

TEST_F(ConferenceTest, ARecordingThatFailsEndsWithAnEvent) {
  ScratchDir dir("conference");
  LocalConference c = conference();
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  const std::string path = dir.path("full.wav");
  // A tick of 320 samples at two octets each is 640 octets, so the file has room for about three
  // ticks of audio and the six ticks below must run out of it.
  ASSERT_TRUE(c.record_start(open_full_after(path, 80 + 640 * 3), RecordingOptions{}));
  drain(c);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tick(c)) << "a failing recording never fails the tick";
  // The failure has already ended the recording without a record_stop(), which is why a later stop
  // answers NotRecording.
  EXPECT_FALSE(c.recorded_ms());
  const auto events = drain(c);
  auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return std::holds_alternative<LocalConferenceEvent::RecordingFailed>(e.value);
  });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(to_string(std::get<LocalConferenceEvent::RecordingFailed>(failed->value).error),
            "recording: no storage space");
  EXPECT_EQ(c.record_stop().error().kind, MediaError::Kind::NotRecording);
}

TEST_F(ConferenceTest, ThisEndTalkingIsReportedOnce) {
  LocalConference c = conference();
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  drain(c);
  std::vector<int16_t> voice(320);
  // A square wave of eight samples up and eight down: a 16-sample period at 16000 Hz is a loud 1
  // kHz tone.
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<int16_t>(i % 16 < 8 ? 12000 : -12000);
  size_t changes = 0;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(c.tick(voice, now_ + Duration::from_millis(20 * i)));
    // Each matching event adds one, summed over all 25 ticks, so a talker reported again on every
    // tick would give more than the one change expected.
    for (const auto& e : drain(c)) changes += std::holds_alternative<LocalConferenceEvent::TalkersChanged>(e.value);
  }
  ASSERT_EQ(c.talkers().size(), 1u);
  EXPECT_EQ(c.talkers()[0], (local_conference::Talker{MemberKind::Local, 0}));
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(c.member_talking(MemberKind::Local, 0), true);
  EXPECT_EQ(c.member_talking(MemberKind::Call, 1), false);
  // A call that is not a member gives an error and not false, so callers can tell silence from
  // absence.
  EXPECT_EQ(c.member_talking(MemberKind::Call, 5).error().kind, MediaError::Kind::NotInConference);
}

// Output gain and input mute are set on one call, then read back to show that neither leaks into
// the other direction. The untouched input gain reads 32768, the starting value, of which 16384 is
// half, and muting the input does not alter it.
TEST_F(ConferenceTest, GainsAndMutesAreKeptPerMemberAndDirection) {
  LocalConference c = conference(false);
  ASSERT_TRUE(c.add(1, pcmu_call(1)));
  ASSERT_TRUE(c.set_gain(MemberKind::Call, 1, MixDirection::Output, 16384));
  ASSERT_TRUE(c.set_muted(MemberKind::Call, 1, MixDirection::Input, true));
  EXPECT_EQ(c.member_gain(MemberKind::Call, 1, MixDirection::Output), 16384u);
  EXPECT_EQ(c.member_gain(MemberKind::Call, 1, MixDirection::Input), 32768u);
  EXPECT_EQ(c.member_muted(MemberKind::Call, 1, MixDirection::Input), true);
  EXPECT_EQ(c.set_gain(MemberKind::Local, 0, MixDirection::Input, 1).error().kind,
            MediaError::Kind::NotInConference)
      << "no local end in this conference";
}

}  // namespace
}  // namespace tovrek::engine::testing
