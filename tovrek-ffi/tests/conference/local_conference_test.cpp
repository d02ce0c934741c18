// Local conferences through their exports: create and its config, destroy,
// members joining and leaving, application-mode ticks and the members'
// packets, queries and member controls, the recording of the mix, and the
// hand-over of calls between the audio devices and a conference.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/audio/stack_audio.hpp"
#include "tovrek-ffi/conference/conference_tick_client.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/tests/support/audio_stack_fixture.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::media_sine;
using testing::media_tone_share;
using testing::MediaPacketBuffers;
namespace sim = tovrek::audio::platform::sim;

// Payload type 0 is PCMU at 8 kHz by static assignment, so a call's 20 ms frame is 160 samples and
// 160 payload bytes. Both sides of each call are described with these same lines.
const std::string kPcmuLines = "RTP/AVP 0\r\n";
// The tests expect this text from destroy, remove and add, and the longer one below from tick,
// poll_transmit and info. This text is a prefix of the longer one, so the tests compare whole
// strings; a substring search would take one refusal for the other.
constexpr std::string_view kInsideTickText = "this thread is inside a tick of this conference";
constexpr std::string_view kInsideTickFurtherText =
    "this thread is inside a tick of this conference, further down its own call stack";
// Setting a gain or mute on a call outside the conference gives this text. Removing such a call,
// or setting this end's gain where this end has no place, gives "that member is not in the
// conference" instead, so the two wordings are not interchangeable in the expectations.
constexpr std::string_view kNotAMemberText = "that member is not in this conference";

struct ConferenceEvents {
  std::vector<TovrekLocalConferenceEvent> changes;
};

// The kind is tested before the payload is read, and the event is copied by value into the vector.
// Dropping the other kinds keeps indexes such as changes[1] stable, whatever else a poll reports.
void record_conference_event(const TovrekEvent* event, void* user_data) {
  if (event->kind == TOVREK_EVENT_KIND_LOCAL_CONFERENCE_CHANGED)
    static_cast<ConferenceEvents*>(user_data)->changes.push_back(event->payload.local_conference);
}

// A zero leaves the choice to the library: 16 members, this end included and 16000 Hz, as the
// first test below shows. The size has to be stamped even then, because the export reads it before
// any other field.
TovrekLocalConferenceConfig conference_config(uint32_t max_members = 0, uint32_t local = 0, uint32_t rate = 0) {
  TovrekLocalConferenceConfig config{};
  config.size = sizeof config;
  config.max_members = max_members;
  config.local = local;
  config.sample_rate = rate;
  return config;
}

// The checks here are EXPECT and not ASSERT, since ASSERT returns without a value and does not
// compile in a function that returns one. If the query fails, the caller goes on with a struct
// that is zero but for its size.
TovrekLocalConferenceInfo conference_info(TovrekHandle conference) {
  TovrekLocalConferenceInfo info{};
  info.size = sizeof info;
  EXPECT_EQ(tovrek_local_conference_info(conference, &info), TOVREK_STATUS_OK) << last_error_text();
  return info;
}

// Index 0 is this end where the conference includes it, with the calls after it; where it does
// not, the first call stands at index 0.
TovrekLocalConferenceMember member_at(TovrekHandle conference, uint64_t index) {
  TovrekLocalConferenceMember member{};
  member.size = sizeof member;
  EXPECT_EQ(tovrek_local_conference_member_at(conference, index, &member), TOVREK_STATUS_OK) << last_error_text();
  return member;
}

// A conference of `stack`, kept in `made` for the fixture to destroy.
TovrekHandle create_kept(TovrekHandle stack, const TovrekLocalConferenceConfig& config, std::vector<TovrekHandle>& made) {
  // A failed create still puts TOVREK_HANDLE_NONE into the list. That costs nothing at tear-down,
  // where destroy answers it with a status that is ignored.
  TovrekHandle conference = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_local_conference_create(stack, &config, &conference), TOVREK_STATUS_OK) << last_error_text();
  made.push_back(conference);
  return conference;
}

class LocalConferenceTest : public testing::MediaStackFixture {
 protected:
  // The stack is given the address of the fixture's own `changes`, so callbacks during later polls
  // write there. It is a member and not a local so that it is still valid while the stack is torn
  // down.
  void SetUp() override { make(testing::stack_test_config(record_conference_event, &changes)); }
  void TearDown() override {
    // The conferences go before the base fixture's own tear-down. The statuses are ignored on
    // purpose: a test may have destroyed some of these already, and a second destroy just reports
    // a stale handle.
    for (TovrekHandle c : conferences) tovrek_local_conference_destroy(c);
    MediaStackFixture::TearDown();
  }

  TovrekHandle create(const TovrekLocalConferenceConfig& config) { return create_kept(handle, config, conferences); }

  // Call `id` of this stack at 42000 + 2 id, facing 43000 + 2 id.
  TovrekHandle call(uint32_t id) {
    return add_media_call(id, static_cast<uint16_t>(42000 + 2 * id), static_cast<uint16_t>(43000 + 2 * id),
                          kPcmuLines, kPcmuLines);
  }

  void poll_stack() {
    TovrekPollResult result{};
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(handle, 0, &result), TOVREK_STATUS_OK) << last_error_text();
  }

  // Reaches behind the exports for state they do not report, and gives null when the handle no
  // longer names a conference. The shared pointer also keeps the object alive for as long as the
  // caller holds it.
  std::shared_ptr<ApiConference> conference_object(TovrekHandle conference) {
    auto entry = local_conferences().lookup(conference);
    return entry ? (*entry)->conference : nullptr;
  }

  ConferenceEvents changes;
  std::vector<TovrekHandle> conferences;
};

// With this end included, the conference counts itself as its first member, and that member is
// named by the conference's own handle. The frame is 20 ms of the mix: 16000 / 50 = 320 samples.
TEST_F(LocalConferenceTest, AnAllZeroConfigIsSixteenMembersWithThisEndAtSixteenKilohertz) {
  const TovrekHandle conference = create(conference_config());
  const TovrekLocalConferenceInfo info = conference_info(conference);
  EXPECT_EQ(info.members, 1u);
  EXPECT_EQ(info.capacity, 16u);
  EXPECT_EQ(info.local, 1u);
  EXPECT_EQ(info.sample_rate, 16000u);
  EXPECT_EQ(info.frame_samples, 320u);
  EXPECT_EQ(info.recording, 0u);
  EXPECT_EQ(member_at(conference, 0).member, conference);

  poll_stack();
  ASSERT_EQ(changes.changes.size(), 1u);
  // This reference points into the vector, so it is used up before the next poll, whose push_back
  // could move the elements.
  const TovrekLocalConferenceEvent& joined = changes.changes[0];
  EXPECT_EQ(joined.conference, conference);
  EXPECT_EQ(joined.change, TOVREK_LOCAL_CONFERENCE_CHANGE_JOINED);
  EXPECT_EQ(joined.member, conference);
  EXPECT_EQ(joined.members, 1u);
  poll_stack();
  EXPECT_EQ(changes.changes.size(), 1u) << "a change is told once";
}

TEST_F(LocalConferenceTest, TheConfigIsReadSizeFirstAndItsValuesChecked) {
  // Stands for a caller built against a longer struct. Its size says 24 + 8 = 32 bytes; the extra
  // eight are accepted while they are zero and refused further down once they are not.
  struct Wide {
    TovrekLocalConferenceConfig config;
    uint64_t extra;
  };
  Wide wide{conference_config(), 0};
  wide.config.size = sizeof wide;
  TovrekHandle out = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_local_conference_create(handle, &wide.config, &out), TOVREK_STATUS_OK) << last_error_text();
  conferences.push_back(out);

  struct Case {
    const char* what;
    TovrekLocalConferenceConfig config;
    size_t size;
    uint32_t status;
    std::string text;
  };
  // Each row breaks one rule and leaves the rest valid. The sizes lie outside what is taken on
  // either side, 1025 is one more than the 1024 accepted further down, and the two 44100 Hz rows
  // show that a `local` of 3 has its rate checked just as a `local` of 1 does.
  const std::vector<Case> cases{
      {"too small", conference_config(), 16, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_local_conference_config says it is 16 bytes and this build needs at least 24"},
      {"too large", conference_config(), 65537, TOVREK_STATUS_UNSUPPORTED_VERSION,
       "tovrek_local_conference_config says it is 65537 bytes, which is not a size any version of it has"},
      {"1025 members", conference_config(1025), 24, TOVREK_STATUS_CONFERENCE_REFUSED,
       "the conference holds 1025 members and has no place left"},
      {"44100 Hz with this end", conference_config(0, 1, 44100), 24, TOVREK_STATUS_CONFERENCE_REFUSED,
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 0 "
       "samples"},
      {"44100 Hz with local 3", conference_config(0, 3, 44100), 24, TOVREK_STATUS_CONFERENCE_REFUSED,
       "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 44100 Hz with frames of 0 "
       "samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is the larger of the claimed size and the real struct. A claim of 16 still leaves
    // room to copy the whole config, and a claim of 65537 is backed by that many readable bytes.
    // Those past the struct are zero, so the size itself is what gets refused.
    std::vector<uint8_t> bytes(std::max(c.size, sizeof(TovrekLocalConferenceConfig)), 0);
    std::memcpy(bytes.data(), &c.config, sizeof c.config);
    // Overwrites the size that conference_config stamped. This works because the size is the
    // struct's first field, so it sits at offset 0.
    std::memcpy(bytes.data(), &c.size, sizeof c.size);
    // An arbitrary value that a refusal must leave as it is; starting from zero would not tell an
    // untouched output from a cleared one.
    TovrekHandle refused = 7;
    EXPECT_EQ(tovrek_local_conference_create(handle, reinterpret_cast<TovrekLocalConferenceConfig*>(bytes.data()),
                                             &refused),
              c.status);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(refused, 7u) << "nothing is written on a refusal";
  }
  // The set bit lies in the upper half of the 64-bit field, so a check that looked at just its low
  // 32 bits would miss it.
  wide.extra = uint64_t{1} << 40;
  EXPECT_EQ(tovrek_local_conference_create(handle, &wide.config, &out), TOVREK_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(last_error_text(),
            "tovrek_local_conference_config carries 8 bytes this build does not know, and they are not zero, so "
            "something was set that nothing here reads");
  EXPECT_EQ(tovrek_local_conference_create(handle, nullptr, &out), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "tovrek_local_conference_config is null");
  const TovrekLocalConferenceConfig plain = conference_config();
  EXPECT_EQ(tovrek_local_conference_create(handle, &plain, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_conference is null");

  EXPECT_EQ(conference_info(create(conference_config(1024))).capacity, 1024u);
  // The same 44100 that is refused with this end is accepted without it: the conference then mixes
  // at 16000 Hz in frames of 320 samples. A supported rate is kept as given, so 32000 Hz makes
  // frames of 32000 / 50 = 640.
  const TovrekLocalConferenceInfo bridge = conference_info(create(conference_config(0, TOVREK_TOGGLE_OFF, 44100)));
  EXPECT_EQ(bridge.local, 0u);
  EXPECT_EQ(bridge.members, 0u);
  EXPECT_EQ(bridge.sample_rate, 16000u);
  EXPECT_EQ(bridge.frame_samples, 320u);
  EXPECT_EQ(conference_info(create(conference_config(0, 0, 32000))).frame_samples, 640u);
}

TEST_F(LocalConferenceTest, DestroyIsOnceAndOutlivesTheStack) {
  const TovrekHandle conference = create(conference_config());
  EXPECT_EQ(tovrek_local_conference_destroy(conference), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_local_conference_destroy(conference), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");
  TovrekLocalConferenceInfo info{};
  info.size = sizeof info;
  EXPECT_EQ(tovrek_local_conference_info(conference, &info), TOVREK_STATUS_STALE_HANDLE);
  // Destroy also takes the conference out of the stack's own table, so the stack keeps no entry
  // for a handle that is gone.
  EXPECT_TRUE(stack->inner().conferences.empty());

  const TovrekHandle orphan = create(conference_config(0, TOVREK_TOGGLE_OFF));
  // The exchange clears the fixture's handle in the same step, so tear-down does not go on naming
  // a destroyed stack. The reset after it drops the fixture's own reference, which would otherwise
  // keep the stack object alive and defeat the point of the orphan.
  ASSERT_EQ(tovrek_stack_destroy(std::exchange(handle, TOVREK_HANDLE_NONE)), TOVREK_STATUS_OK);
  stack.reset();
  EXPECT_EQ(conference_info(orphan).local, 0u) << "queries never touch the stack";
  std::vector<int16_t> speaker(320, 1);
  EXPECT_EQ(tovrek_local_conference_tick(orphan, 0, nullptr, 0, speaker.data(), speaker.size(), nullptr),
            TOVREK_STATUS_OK);
  // The call handle 1 was not made by this test. The answer is a stale handle because the
  // conference's stack is gone, and it contrasts with the invalid-handle status that
  // TOVREK_HANDLE_NONE gets below.
  EXPECT_EQ(tovrek_local_conference_add(orphan, 1), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");
  EXPECT_EQ(tovrek_local_conference_destroy(orphan), TOVREK_STATUS_OK) << last_error_text();

  EXPECT_EQ(tovrek_local_conference_destroy(TOVREK_HANDLE_NONE), TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "not a handle from this library");
}

TEST_F(LocalConferenceTest, AddTakesOnlyCallsNothingElseDrives) {
  const TovrekHandle conference = create(conference_config());
  const TovrekHandle other = create(conference_config());
  const TovrekHandle a = call(1), b = call(2), paired = call(3), partner = call(4);
  {
    // The join is made straight in the engine's tables, so the stack mutex is held for it. The
    // block ends before any export is called, because an export may need the same mutex.
    auto guard = stack->stack_mutex().try_lock();
    session::MediaTables& tables = StackInternals::engine(stack->inner().stack).media;
    ASSERT_TRUE(tables.joins.join(3, 4, tables.media_sessions));
  }
  TovrekHandle app_call = TOVREK_HANDLE_NONE;
  {
    // A call whose description the application wrote: no media session here.
    auto guard = stack->stack_mutex().try_lock();
    // Gives id 9 a call handle and nothing more. With no media session filed under it, adding it
    // must be refused as a wrong state and not as a bad handle.
    app_call = *stack->inner().calls.handle_slot_allocate(9, kNoRoomForCall);
  }
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_local_conference_add(other, b), TOVREK_STATUS_OK) << last_error_text();
  struct Case {
    const char* what;
    TovrekHandle call;
    uint32_t status;
    std::string_view text;
  };
  // All rows aim at `conference`. The first three calls are driven by something else and share one
  // refusal, the fourth has nothing to drive, and the last is a genuine handle of the wrong kind,
  // which is told apart from an unknown one.
  const std::vector<Case> cases{
      {"already a member", a, TOVREK_STATUS_CONFERENCE_REFUSED,
       "this call is already in a conference or joined into a pair, which drives it"},
      {"in another conference", b, TOVREK_STATUS_CONFERENCE_REFUSED,
       "this call is already in a conference or joined into a pair, which drives it"},
      {"joined in a pair", paired, TOVREK_STATUS_CONFERENCE_REFUSED,
       "this call is already in a conference or joined into a pair, which drives it"},
      {"media the application runs", app_call, TOVREK_STATUS_WRONG_STATE,
       "this call has no media: it was not placed or answered with a media address of its own, or its negotiation "
       "has not settled yet"},
      {"the conference itself", conference, TOVREK_STATUS_INVALID_HANDLE,
       "this handle names a local conference, and that is not what was asked for here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tovrek_local_conference_add(conference, c.call), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // A member takes no partner either, whichever side of the join it stands.
  EXPECT_EQ(tovrek_call_join(handle, a, partner), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call is already joined to another");
  EXPECT_EQ(tovrek_call_join(handle, call(6), b), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this call is already joined to another");

  // This end already takes the single place, so the conference is full from its creation and the
  // first call is turned away.
  const TovrekHandle alone = create(conference_config(1));
  EXPECT_EQ(tovrek_local_conference_add(alone, call(5)), TOVREK_STATUS_CONFERENCE_REFUSED);
  EXPECT_EQ(last_error_text(), "the conference holds 1 members and has no place left");
  // Two members, this end and `a`: none of the refused adds above left a trace.
  EXPECT_EQ(conference_info(conference).members, 2u);
}

TEST_F(LocalConferenceTest, MembersLeaveOnceAndComeBackUnderTheirOnePair) {
  const TovrekHandle conference = create(conference_config(0, TOVREK_TOGGLE_OFF));
  const TovrekHandle a = call(1);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK) << last_error_text();
  // A gain other than unity is set so that reading 256 after the return proves the reset. Unity is
  // 256, which makes 300 about 1.17 times.
  ASSERT_EQ(tovrek_local_conference_set_gain(conference, a, 1, 300), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_local_conference_remove(conference, a), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_local_conference_remove(conference, a), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "that member is not in the conference");
  EXPECT_EQ(tovrek_local_conference_set_gain(conference, a, 1, 300), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kNotAMemberText);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(member_at(conference, 0).gain_input, 256u) << "a call that comes back starts at unity";
  auto object = conference_object(conference);
  ASSERT_TRUE(object);
  // The call has joined twice, yet the conference holds one handle entry for it. An entry for each
  // join would make the table grow with every departure and return.
  EXPECT_EQ(object->member_handles.size(), 1u);

  poll_stack();
  // Two adds and one remove make three changes. The second remove and the gain on a departed call
  // were refused, so they report nothing.
  ASSERT_EQ(changes.changes.size(), 3u);
  EXPECT_EQ(changes.changes[0].change, TOVREK_LOCAL_CONFERENCE_CHANGE_JOINED);
  EXPECT_EQ(changes.changes[0].member, a);
  EXPECT_EQ(changes.changes[1].change, TOVREK_LOCAL_CONFERENCE_CHANGE_LEFT);
  // The departure tells why a member left: 1 here, where the host removed it, and 2 further down,
  // where its media ended.
  EXPECT_EQ(changes.changes[1].departure, 1u);
  EXPECT_EQ(changes.changes[1].member, a);
  EXPECT_EQ(changes.changes[2].change, TOVREK_LOCAL_CONFERENCE_CHANGE_JOINED);
  EXPECT_EQ(changes.changes[2].members, 1u);

  // A member whose media ends leaves by itself at the next period.
  end_media(1);
  std::vector<int16_t> speaker(320);
  // Ending the media does not report the departure by itself; it is the tick that finds the member
  // gone, and the poll after it that tells the host. With this end left out, the tick takes a null
  // microphone with 0 samples but still needs room for a whole speaker frame.
  ASSERT_EQ(tovrek_local_conference_tick(conference, 20, nullptr, 0, speaker.data(), speaker.size(), nullptr),
            TOVREK_STATUS_OK);
  poll_stack();
  ASSERT_EQ(changes.changes.size(), 4u);
  EXPECT_EQ(changes.changes[3].change, TOVREK_LOCAL_CONFERENCE_CHANGE_LEFT);
  EXPECT_EQ(changes.changes[3].departure, 2u);
  EXPECT_EQ(changes.changes[3].members, 0u);
}

// Each refusal is tried with the other arguments valid, so the message shows which check fired.
// The frame length is written even on a refusal for a wrong count, which lets the caller size its
// buffers and try again.
TEST_F(LocalConferenceTest, TicksCheckTheirFramesAndAConferenceWithoutThisEndPlaysSilence) {
  const TovrekHandle conference = create(conference_config());
  // The speaker starts at 7 so that a refused tick which wrote anything, silence included, would
  // show.
  std::vector<int16_t> mic(320, 100), speaker(320, 7);
  uint64_t frame = 0;
  EXPECT_EQ(tovrek_local_conference_tick(conference, 0, mic.data(), 319, speaker.data(), 320, &frame),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "this end's frame in a conference is 320 samples, and 319 were given");
  EXPECT_EQ(frame, 320u);
  EXPECT_TRUE(std::all_of(speaker.begin(), speaker.end(), [](int16_t s) { return s == 7; }));
  frame = 0;
  EXPECT_EQ(tovrek_local_conference_tick(conference, 0, mic.data(), 320, speaker.data(), 319, &frame),
            TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "a frame is 320 samples and there is room for 319");
  EXPECT_EQ(frame, 320u);
  EXPECT_EQ(tovrek_local_conference_tick(conference, 0, nullptr, 320, speaker.data(), 320, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "mic is null");
  EXPECT_EQ(tovrek_local_conference_tick(conference, 0, mic.data(), 320, nullptr, 320, nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "speaker is null");

  const TovrekHandle bridge = create(conference_config(0, TOVREK_TOGGLE_OFF));
  // The buffer is longer than the frame on purpose. Of its 400 samples the first 320 become zero,
  // because the tick writes silence and does not skip the speaker, and the last 80 keep their 9.
  std::vector<int16_t> wide(400, 9);
  ASSERT_EQ(tovrek_local_conference_tick(bridge, 0, nullptr, 0, wide.data(), wide.size(), &frame), TOVREK_STATUS_OK);
  EXPECT_EQ(frame, 320u);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.begin() + 320, [](int16_t s) { return s == 0; }));
  EXPECT_TRUE(std::all_of(wide.begin() + 320, wide.end(), [](int16_t s) { return s == 9; }))
      << "past the frame the speaker is left alone";
}

// At 8000 Hz each tick leaves one packet for the one call. After 1030 ticks with no poll in
// between, the queue holds its 1024 newest packets and the other 1030 - 1024 = 6 are counted as
// dropped.
TEST_F(LocalConferenceTest, UnpolledPacketsStopAtTheQueuesBound) {
  const TovrekHandle conference = create(conference_config(0, 0, 8000));
  const TovrekHandle a = call(1);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK) << last_error_text();
  MediaPacketBuffers empty;
  // The 5 must be overwritten: an empty queue is a success that gives no call and a length of 0.
  // The loops that drain the queue stop on that length.
  TovrekHandle from = 5;
  ASSERT_EQ(tovrek_local_conference_poll_transmit(conference, &from, &empty.packet), TOVREK_STATUS_OK);
  EXPECT_EQ(from, TOVREK_HANDLE_NONE);
  EXPECT_EQ(empty.packet.len, 0u);

  std::vector<int16_t> speaker(160);
  for (uint64_t i = 0; i < 1030; ++i) {
    // The last argument is the sample at which the sine starts. Stepping it by 160 keeps the tone
    // continuous from one frame to the next, just as the clock steps by 20 ms.
    const std::vector<int16_t> mic = media_sine(160, 500, 8000, 160 * i);
    ASSERT_EQ(tovrek_local_conference_tick(conference, 20 * i, mic.data(), mic.size(), speaker.data(), 160, nullptr),
              TOVREK_STATUS_OK);
  }
  EXPECT_EQ(conference_info(conference).packets_dropped, 6u);

  MediaPacketBuffers small;
  // One byte short of the fixed minimum. A PCMU packet would fit many times over, but the capacity
  // is checked against 1500 and not against the packet that waits, so a caller learns of a small
  // buffer at once.
  small.packet.capacity = 1499;
  EXPECT_EQ(tovrek_local_conference_poll_transmit(conference, &from, &small.packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "a packet buffer is at least 1500 bytes and there is room for 1499");
  EXPECT_EQ(tovrek_local_conference_poll_transmit(conference, nullptr, &small.packet), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_call is null");

  std::vector<uint16_t> sequences;
  while (true) {
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_local_conference_poll_transmit(conference, &from, &out.packet), TOVREK_STATUS_OK);
    if (out.packet.len == 0) break;
    // An RTP header carries its sequence number in bytes 2 and 3, high byte first.
    sequences.push_back(static_cast<uint16_t>((out.data[2] << 8) | out.data[3]));
    EXPECT_EQ(from, a);
    EXPECT_EQ(out.where(), "127.0.0.1:43002");
    EXPECT_EQ(out.packet.protocol, TOVREK_TRANSPORT_UDP);
  }
  ASSERT_EQ(sequences.size(), 1024u) << "the undersized polls took nothing";
  // The difference is cut to 16 bits so that a run which wraps still counts up by one. Starting
  // from 65000, packet 600 carries 64, and 64 - 65000 taken modulo 65536 is 600.
  for (size_t i = 1; i < sequences.size(); ++i)
    ASSERT_EQ(static_cast<uint16_t>(sequences[i] - sequences[0]), i) << "the newest wait, in the order sent";
}

// What a member's processor tries from inside the conference's tick.
struct InsideTick {
  TovrekHandle conference = TOVREK_HANDLE_NONE;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  std::vector<uint32_t> statuses;
  std::vector<std::string> texts;
};

void try_from_inside_tick(const TovrekProcessorFrame* frame, void* user_data) {
  auto* inside = static_cast<InsideTick*>(user_data);
  // Reset calls are passed over, and once the first real frame has filled the lists, later ones do
  // nothing. Otherwise each further frame would add another seven entries and the count in the
  // test would not hold.
  if (frame->reset != 0 || !inside->statuses.empty()) return;
  // The error text is read straight after the call it belongs to, before the next attempt can
  // replace it.
  auto note = [&](uint32_t status) {
    inside->statuses.push_back(status);
    inside->texts.push_back(last_error_text());
  };
  std::vector<int16_t> speaker(320);
  // The order of these attempts is the order of the texts in the test below: three that run or
  // read the conference, three that would change its membership or end it, then the stack's poll.
  // Adding or moving one here means changing that list too.
  note(tovrek_local_conference_tick(inside->conference, 0, nullptr, 0, speaker.data(), 320, nullptr));
  MediaPacketBuffers out;
  TovrekHandle from = TOVREK_HANDLE_NONE;
  note(tovrek_local_conference_poll_transmit(inside->conference, &from, &out.packet));
  TovrekLocalConferenceInfo info{};
  info.size = sizeof info;
  note(tovrek_local_conference_info(inside->conference, &info));
  note(tovrek_local_conference_destroy(inside->conference));
  note(tovrek_local_conference_remove(inside->conference, inside->call));
  note(tovrek_local_conference_add(inside->conference, inside->call));
  TovrekPollResult result{};
  result.size = sizeof result;
  note(tovrek_stack_poll(inside->stack, 0, &result));
}

// The tick runs the member's processor on the calling thread, so an export that waited there for
// the tick to finish would wait on itself and hang the test. Each attempt must come back at once
// as busy.
TEST_F(LocalConferenceTest, NothingInsideATickWaitsOnTheTick) {
  const TovrekHandle conference = create(conference_config(0, TOVREK_TOGGLE_OFF));
  const TovrekHandle a = call(1);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK);
  InsideTick inside{conference, handle, a, {}, {}};
  ASSERT_EQ(tovrek_media_attach_processor(media_of(a), try_from_inside_tick, &inside), TOVREK_STATUS_OK);
  std::vector<int16_t> speaker(320);
  ASSERT_EQ(tovrek_local_conference_tick(conference, 0, nullptr, 0, speaker.data(), 320, nullptr), TOVREK_STATUS_OK);
  const std::vector<std::string_view> texts{
      kInsideTickFurtherText, kInsideTickFurtherText, kInsideTickFurtherText, kInsideTickText, kInsideTickText, kInsideTickText,
      "this thread is inside a frame of a call on this stack, and the stack's work may need that call's media: call "
      "into the stack once the frame is done"};
  ASSERT_EQ(inside.statuses.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(inside.statuses[i], TOVREK_STATUS_BUSY) << i;
    EXPECT_EQ(inside.texts[i], texts[i]) << i;
  }
  // The destroy and the remove tried from inside were not put off until later either: the call is
  // still a member after the tick.
  EXPECT_EQ(conference_info(conference).members, 1u) << "the conference goes on";
}

TEST_F(LocalConferenceTest, MemberControlsReadBackWhatTheySet) {
  const TovrekHandle conference = create(conference_config());
  const TovrekHandle a = call(1), stranger = call(2);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_local_conference_set_gain(conference, a, 1, 300), TOVREK_STATUS_OK);
  // Direction 1 is what a member sends into the mix and 2 is what it hears. The 5000 is accepted
  // but held to 1024, four times the unity of 256, and the value read back below is the one in
  // force.
  ASSERT_EQ(tovrek_local_conference_set_gain(conference, a, 2, 5000), TOVREK_STATUS_OK);
  // This end is addressed by the conference's own handle in the member's place. Any nonzero value
  // mutes, and it reads back as 1, not as the 7 that was given.
  ASSERT_EQ(tovrek_local_conference_set_muted(conference, conference, 2, 7), TOVREK_STATUS_OK);
  const TovrekLocalConferenceMember call_member = member_at(conference, 1);
  EXPECT_EQ(call_member.member, a);
  EXPECT_EQ(call_member.gain_input, 300u);
  EXPECT_EQ(call_member.gain_output, 1024u);
  EXPECT_EQ(call_member.muted_output, 0u);
  const TovrekLocalConferenceMember local = member_at(conference, 0);
  EXPECT_EQ(local.member, conference);
  EXPECT_EQ(local.muted_output, 1u);
  EXPECT_EQ(local.gain_input, 256u);

  TovrekHandle talker = 5;
  TovrekLocalConferenceMember member{};
  member.size = sizeof member;
  struct Case {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t status;
    std::string_view text;
  };
  // No tick has run, so nobody is counted as talking and even index 0 is out of range. With this
  // end and one call, the valid member indexes are 0 and 1, which makes 2 the first one refused.
  const std::vector<Case> cases{
      {"direction 3", [&] { return tovrek_local_conference_set_gain(conference, a, 3, 256); },
       TOVREK_STATUS_INVALID_ARGUMENT, "direction is 3; it is 1 for input or 2 for output"},
      {"a call not in it", [&] { return tovrek_local_conference_set_muted(conference, stranger, 1, 1); },
       TOVREK_STATUS_WRONG_STATE, kNotAMemberText},
      {"no talker", [&] { return tovrek_local_conference_talker_at(conference, 0, &talker); },
       TOVREK_STATUS_INVALID_ARGUMENT, "index is 0 and 0 members are talking"},
      {"past the members", [&] { return tovrek_local_conference_member_at(conference, 2, &member); },
       TOVREK_STATUS_INVALID_ARGUMENT, "index is 2 and there are 2 members"},
      {"a null talker", [&] { return tovrek_local_conference_talker_at(conference, 0, nullptr); },
       TOVREK_STATUS_INVALID_ARGUMENT, "out_member is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
  EXPECT_EQ(talker, 5u) << "nothing is written on a refusal";

  const TovrekHandle bridge = create(conference_config(0, TOVREK_TOGGLE_OFF));
  // Without this end in the conference, its handle names no member, so the control is refused as a
  // wrong state.
  EXPECT_EQ(tovrek_local_conference_set_gain(bridge, bridge, 1, 256), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "that member is not in the conference");

  // A bigger caller's struct: 56 bytes filled, the rest zeroed.
  std::vector<uint8_t> wide(64, 0xAB);
  const size_t size = 64;
  std::memcpy(wide.data(), &size, sizeof size);
  ASSERT_EQ(tovrek_local_conference_info(conference, reinterpret_cast<TovrekLocalConferenceInfo*>(wide.data())),
            TOVREK_STATUS_OK);
  size_t written = 0;
  std::memcpy(&written, wide.data(), sizeof written);
  EXPECT_EQ(written, 56u);
  EXPECT_TRUE(std::all_of(wide.begin() + 56, wide.end(), [](uint8_t b) { return b == 0; }));
  uint32_t members = 0;
  // The member count follows the 8-byte size, so it is read at offset 8. It goes through memcpy
  // because the buffer is plain bytes and not a struct.
  std::memcpy(&members, wide.data() + 8, sizeof members);
  EXPECT_EQ(members, 2u);
}

// What the engine's transmit sink sees of a device period: the packet, and
// what the conference's exports and the call's media answer from there.
class PeriodSink : public audio::PacketSink {
 public:
  // The sink keeps a reference to the conference, so the test has to hold its shared pointer for
  // as long as the sink is in use.
  PeriodSink(ApiConference& conference, TovrekHandle handle, TovrekHandle call, TovrekHandle media)
      : conference_(conference), handle_(handle), call_(call), media_(media) {}
  void deliver(uint64_t id, const audio::OutgoingAudioPacket& packet) override {
    members.push_back(id);
    bytes.push_back(packet.payload.size());
    // Tries the conference's mutex without waiting, so a conference that was still locked would
    // fail the expectation and not hang. The probe lets go before the exports are tried, so its
    // own hold cannot affect their answers.
    std::unique_lock lock(conference_.mutex, std::try_to_lock);
    mutex_free.push_back(lock.owns_lock());
    if (lock.owns_lock()) lock.unlock();
    auto note = [&](uint32_t status) {
      statuses.push_back(status);
      texts.push_back(last_error_text());
    };
    // These attempts run while the period is still in progress, and their order must match the
    // texts in the test. The last asks the call's media and not the conference, because the thread
    // counts as being inside a media frame as well.
    note(tovrek_local_conference_add(handle_, call_));
    note(tovrek_local_conference_remove(handle_, call_));
    note(tovrek_local_conference_destroy(handle_));
    TovrekLocalConferenceInfo info{};
    info.size = sizeof info;
    note(tovrek_local_conference_info(handle_, &info));
    std::vector<int16_t> out(160);
    note(tovrek_media_playback(media_, out.data(), out.size(), nullptr, nullptr));
  }

  std::vector<uint64_t> members;
  std::vector<size_t> bytes;
  std::vector<bool> mutex_free;
  std::vector<uint32_t> statuses;
  std::vector<std::string> texts;

 private:
  ApiConference& conference_;
  TovrekHandle handle_, call_, media_;
};

// Drives one device period by hand through the tick client, with a sink in the place of the
// engine's. This end is a member but gets no packet, so the sink hears of the call alone.
TEST_F(LocalConferenceTest, ADevicePeriodHandsItsPacketsOverWithTheConferenceUnlocked) {
  const TovrekHandle conference = create(conference_config(0, 0, 8000));
  const TovrekHandle a = call(1);
  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK);
  auto object = conference_object(conference);
  ConferenceTickClient client(object, conference);
  EXPECT_EQ(client.rate(), 8000u);
  EXPECT_EQ(client.frame_samples(), 160u);
  PeriodSink sink(*object, conference, a, media_of(a));
  const std::vector<int16_t> mic = media_sine(160, 500, 8000, 0);
  EXPECT_FALSE(client.capture(conference, mic, stack->clock().base, sink));
  ASSERT_EQ(sink.members, std::vector<uint64_t>{a});
  // The 12 bytes of RTP header and 160 of PCMU make 172.
  EXPECT_EQ(sink.bytes, std::vector<size_t>{172});
  EXPECT_EQ(sink.mutex_free, std::vector<bool>{true}) << "the conference is unlocked while the host is called";
  const std::vector<std::string_view> texts{
      kInsideTickText, kInsideTickText, kInsideTickText, kInsideTickFurtherText,
      "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a media "
      "entry point called from there could wait on a frame that is waiting on this one; call it once the frame has "
      "returned"};
  ASSERT_EQ(sink.statuses.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(sink.statuses[i], TOVREK_STATUS_BUSY) << i;
    EXPECT_EQ(sink.texts[i], texts[i]) << i;
  }
  EXPECT_EQ(conference_info(conference).members, 2u) << "nothing was changed from inside";

  // The other operation leaves the packets queued; a block of the wrong length does nothing.
  ASSERT_TRUE(client.capture_packet(mic, stack->clock().base));
  ASSERT_TRUE(client.capture_packet(std::vector<int16_t>(159), stack->clock().base));
  size_t queued = 0;
  while (true) {
    MediaPacketBuffers out;
    TovrekHandle from = TOVREK_HANDLE_NONE;
    ASSERT_EQ(tovrek_local_conference_poll_transmit(conference, &from, &out.packet), TOVREK_STATUS_OK);
    if (out.packet.len == 0) break;
    ++queued;
  }
  EXPECT_EQ(queued, 1u);
  std::vector<int16_t> played(200, 5);
  EXPECT_FALSE(client.fill_playback(played));
}

// Three calls of a second stack into a conference of this one, without this
// end: each of them plays its own tone into the conference and must hear the
// other two and not itself.
TEST_F(LocalConferenceTest, EachOfThreeCallsHearsTheOtherTwoAndNotItself) {
  TovrekHandle far_stack = TOVREK_HANDLE_NONE;
  ConferenceEvents far_changes;
  const TovrekStackConfig far_config = testing::stack_test_config(record_conference_event, &far_changes);
  ASSERT_EQ(tovrek_stack_create(&far_config, &far_stack), TOVREK_STATUS_OK) << last_error_text();
  std::shared_ptr<ApiStack> far = *api_stacks().lookup(far_stack);

  const TovrekHandle conference = create(conference_config(0, TOVREK_TOGGLE_OFF));
  // Three tones well apart and below the 4000 Hz that a call at 8000 Hz can carry, so the share of
  // each can be measured on its own in what a member hears.
  constexpr std::array<double, 3> kTones{440, 1000, 1800};
  std::array<TovrekHandle, 3> near_media{}, far_media{}, near_calls{};
  std::map<TovrekHandle, size_t> member_index;
  for (uint32_t i = 0; i < 3; ++i) {
    near_calls[i] = call(i + 1);
    near_media[i] = media_of(near_calls[i]);
    member_index[near_calls[i]] = i;
    // The far ports mirror those of call(): near call 2 is at 42004 facing 43004, and its far end
    // is at 43004 facing 42004. No sockets are needed, since the test carries the packets across
    // itself.
    auto far_call = testing::file_media_call(*far, i + 1, static_cast<uint16_t>(43002 + 2 * i),
                                             static_cast<uint16_t>(42002 + 2 * i), kPcmuLines, kPcmuLines);
    ASSERT_TRUE(far_call);
    ASSERT_EQ(tovrek_call_media(far_stack, *far_call, &far_media[i]), TOVREK_STATUS_OK) << last_error_text();
    ASSERT_EQ(tovrek_local_conference_add(conference, near_calls[i]), TOVREK_STATUS_OK) << last_error_text();
    // The far call exists but on another stack, so its handle is refused in this conference. The
    // check comes straight after the near call's add to show that the two are not mixed up.
    EXPECT_EQ(tovrek_local_conference_add(conference, *far_call), TOVREK_STATUS_INVALID_HANDLE);
    EXPECT_EQ(last_error_text(),
              "the handle was minted by another stack, and a handle names something only on the stack that minted it");
  }
  const std::array<std::string, 3> near_addresses{"127.0.0.1:42002", "127.0.0.1:42004", "127.0.0.1:42006"};
  const std::array<std::string, 3> far_addresses{"127.0.0.1:43002", "127.0.0.1:43004", "127.0.0.1:43006"};

  std::array<std::vector<int16_t>, 3> heard;
  std::vector<int16_t> speaker(320);
  // Sixty periods are 1.2 seconds. Only the last 25 are measured, half a second or 4000 samples,
  // which leaves the first 35 for the streams to settle.
  constexpr size_t kPeriods = 60, kListened = 25;
  // Each period runs in a fixed order on one clock: the far calls send, the conference ticks once,
  // its packets go back, and the far calls play. A tick before all three have delivered would mix
  // without the current packet of some member.
  for (size_t period = 0; period < kPeriods; ++period) {
    const uint64_t now = 20 * period;
    for (size_t i = 0; i < 3; ++i) {
      const std::vector<int16_t> tone = media_sine(160, kTones[i], 8000, 160 * period);
      MediaPacketBuffers out;
      ASSERT_EQ(tovrek_media_capture(far_media[i], now, tone.data(), tone.size(), &out.packet), TOVREK_STATUS_OK)
          << last_error_text();
      ASSERT_EQ(out.where(), near_addresses[i]);
      uint32_t outcome = 0;
      ASSERT_EQ(tovrek_media_receive(near_media[i], out.data.data(), out.packet.len, far_addresses[i].data(),
                                     far_addresses[i].size(), now, &outcome),
                TOVREK_STATUS_OK)
          << last_error_text();
    }
    // The conference mixes at 16000 Hz, so its frame is 320 samples although each call brings 160
    // at 8000 Hz. The speaker has to be given even though this end is out.
    ASSERT_EQ(tovrek_local_conference_tick(conference, now, nullptr, 0, speaker.data(), speaker.size(), nullptr),
              TOVREK_STATUS_OK)
        << last_error_text();
    size_t sent = 0;
    while (true) {
      MediaPacketBuffers out;
      TovrekHandle from = TOVREK_HANDLE_NONE;
      ASSERT_EQ(tovrek_local_conference_poll_transmit(conference, &from, &out.packet), TOVREK_STATUS_OK);
      if (out.packet.len == 0) break;
      // Checked first because the map's operator[] would quietly add an unknown handle with index
      // 0, and its packet would be taken for the first member's.
      ASSERT_TRUE(member_index.contains(from));
      const size_t i = member_index[from];
      ASSERT_EQ(out.where(), far_addresses[i]);
      uint32_t outcome = 0;
      ASSERT_EQ(tovrek_media_receive(far_media[i], out.data.data(), out.packet.len, near_addresses[i].data(),
                                     near_addresses[i].size(), now, &outcome),
                TOVREK_STATUS_OK);
      ++sent;
    }
    EXPECT_EQ(sent, 3u) << "one packet for each member each period";
    for (size_t i = 0; i < 3; ++i) {
      std::vector<int16_t> frame(160);
      size_t frame_samples = 0;
      ASSERT_EQ(tovrek_media_playback(far_media[i], frame.data(), frame.size(), &frame_samples, nullptr),
                TOVREK_STATUS_OK);
      if (period >= kPeriods - kListened) heard[i].insert(heard[i].end(), frame.begin(), frame.end());
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A member's own tone must hold under one hundredth of what it hears, while each of the other
    // two must hold over a fifth. The wide gap leaves room for coding noise without letting an
    // echo pass.
    EXPECT_LT(media_tone_share(heard[i], kTones[i], 8000), 0.01) << "a member never hears itself";
    for (size_t j = 0; j < 3; ++j) {
      if (j == i) continue;
      EXPECT_GT(media_tone_share(heard[i], kTones[j], 8000), 0.2) << "it hears member " << j;
    }
  }
  TovrekHandle talker = TOVREK_HANDLE_NONE;
  EXPECT_EQ(conference_info(conference).talkers, 3u);
  ASSERT_EQ(tovrek_local_conference_talker_at(conference, 0, &talker), TOVREK_STATUS_OK);
  // Which talker comes first is not laid down here, so it is enough that it is one of the three
  // calls.
  EXPECT_TRUE(member_index.contains(talker));

  for (TovrekHandle media : far_media) tovrek_media_release(media);
  // The test's own reference goes before the destroy, so that it does not keep the far stack's
  // object alive past it.
  far.reset();
  tovrek_stack_destroy(far_stack);
}

// What opusinfo says of a file, its complaints included.
std::string opus_report(const std::string& path) {
  auto info = tovrek::testing::run({"opusinfo", path});
  return info.out + info.err;
}

TEST_F(LocalConferenceTest, TheMixIsRecordedInOneChannelAtTheRateTheFormatTakes) {
  if (!tovrek::testing::find_program("opusinfo")) GTEST_SKIP() << "opusinfo (opus-tools) is not installed";
  tovrek::testing::ScratchDir dir("conference");
  TovrekRecordingOptions ogg{};
  ogg.size = sizeof ogg;
  ogg.format = TOVREK_RECORDING_FORMAT_OGG_OPUS;
  const auto record = [&](TovrekHandle conference, const std::string& name, const TovrekRecordingOptions* options) {
    const std::string path = dir.path(name);
    return tovrek_local_conference_record_start(conference, path.data(), path.size(), options);
  };

  // With the mask at zero nothing is taken off the permissions the library asks for, so the 0600
  // found below must be its own doing. The mask belongs to the whole process and is put back after
  // the first recording has opened its file.
  const mode_t mask = ::umask(0);
  const TovrekHandle wide = create(conference_config(0, 0, 32000));
  const TovrekHandle narrow = create(conference_config(0, 0, 16000));
  ASSERT_EQ(record(wide, "wide.opus", &ogg), TOVREK_STATUS_OK) << last_error_text();
  ::umask(mask);
  ASSERT_EQ(record(narrow, "narrow.opus", &ogg), TOVREK_STATUS_OK) << last_error_text();
  struct stat st {};
  ASSERT_EQ(::stat(dir.path("wide.opus").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a recording is for this user alone, whatever the mask lets through";

  // Gives -1 when the file cannot be found, so the same helper also shows that a refused recording
  // left no file behind.
  const auto size_of = [&](const std::string& name) {
    struct stat s {};
    return ::stat(dir.path(name).c_str(), &s) == 0 ? s.st_size : -1;
  };
  const off_t started = size_of("wide.opus");
  // Started again on the same path: opening the file before checking the state would cut the
  // running recording short, which the size compared below would show.
  EXPECT_EQ(record(wide, "wide.opus", &ogg), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "this conference is already being recorded");
  EXPECT_EQ(size_of("wide.opus"), started) << "the running file is not truncated";

  // Fifty periods are one second. Both conferences run on the same clock, with frames of rate / 50
  // samples: 640 for the wide one and 320 for the narrow one.
  for (uint64_t period = 0; period < 50; ++period) {
    for (auto [conference, rate] : {std::pair{wide, 32000u}, std::pair{narrow, 16000u}}) {
      const std::vector<int16_t> mic = media_sine(rate / 50, 600, rate, rate / 50 * period);
      std::vector<int16_t> speaker(rate / 50);
      ASSERT_EQ(tovrek_local_conference_tick(conference, 20 * period, mic.data(), mic.size(), speaker.data(),
                                             speaker.size(), nullptr),
                TOVREK_STATUS_OK);
    }
  }
  const TovrekLocalConferenceInfo info = conference_info(wide);
  EXPECT_EQ(info.recording, 1u);
  EXPECT_GT(info.recorded_ms, 0u);
  ASSERT_EQ(tovrek_local_conference_record_stop(wide), TOVREK_STATUS_OK) << last_error_text();
  // The narrow recording is not stopped first. Its report further down is readable only if destroy
  // wrote out the rest of the file.
  ASSERT_EQ(tovrek_local_conference_destroy(narrow), TOVREK_STATUS_OK) << "destroy finishes the recording";
  EXPECT_EQ(tovrek_local_conference_record_stop(wide), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "nothing is being recorded on this call");
  EXPECT_EQ(conference_info(wide).recording, 0u);

  const std::string wide_report = opus_report(dir.path("wide.opus"));
  // Opus has no 32 kHz mode, so the 32 kHz mix is recorded at 48000 Hz, while 16 kHz is an Opus
  // rate and is kept as it is.
  EXPECT_NE(wide_report.find("Original sample rate: 48000 Hz"), std::string::npos) << wide_report;
  EXPECT_NE(wide_report.find("Channels: 1"), std::string::npos) << wide_report;
  const std::string narrow_report = opus_report(dir.path("narrow.opus"));
  EXPECT_NE(narrow_report.find("Original sample rate: 16000 Hz"), std::string::npos) << narrow_report;

  TovrekRecordingOptions stereo = ogg;
  stereo.layout = TOVREK_RECORDING_LAYOUT_STEREO;
  EXPECT_EQ(record(wide, "stereo.opus", &stereo), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "a conference is recorded as one mix, in one channel, not in stereo");
  EXPECT_EQ(size_of("stereo.opus"), -1) << "refused before the file is opened";
  TovrekRecordingOptions bad = ogg;
  bad.format = 2;
  EXPECT_EQ(record(wide, "bad.opus", &bad), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "format is 2; it is 0 for WAV or 1 for Ogg Opus");
  // The options start afresh from the valid set, since the bad format left over from the previous
  // check would be refused in the sample rate's place.
  bad = ogg;
  bad.sample_rate = 44100;
  EXPECT_EQ(record(wide, "bad.opus", &bad), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "a recording in this format cannot be written at 44100 Hz");
  EXPECT_EQ(tovrek_local_conference_record_start(wide, "", 0, &ogg), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "path is required and was not given");
  // The directories in this path do not exist, so the failure comes from the system when the file
  // is opened, and its reason is passed on in the text.
  const std::string nowhere = dir.path("no/such/dir.opus");
  EXPECT_EQ(tovrek_local_conference_record_start(wide, nowhere.data(), nowhere.size(), &ogg),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "path is \"" + nowhere + "\", which cannot be written: No such file or directory");
}

// A device-mode stack over the simulated devices, its calls filed straight
// into its tables: the poll that learns a call's media started hands the call
// to the engine, as it does for a call placed or answered.
class LocalConferenceOnDevices : public testing::AudioStackTest {
 protected:
  void TearDown() override {
    for (TovrekHandle c : conferences) tovrek_local_conference_destroy(c);
    AudioStackTest::TearDown();
  }

  TovrekHandle create(const TovrekLocalConferenceConfig& config) { return create_kept(stack, config, conferences); }
  TovrekHandle call(uint32_t id) {
    auto filed = testing::file_media_call(*api, id, static_cast<uint16_t>(44000 + 2 * id),
                                          static_cast<uint16_t>(45000 + 2 * id), kPcmuLines, kPcmuLines);
    EXPECT_TRUE(filed) << "call " << id << " has no media";
    // A failed filing is reported as a test failure and still yields a handle value, so the caller
    // runs on and its later checks fail too, without a crash on an empty result.
    return filed.value_or(TOVREK_HANDLE_NONE);
  }
  // Reads the engine under its mutex.
  template <class Read>
  auto read_engine(Read&& read) {
    // The shared pointer keeps the engine alive while its mutex is held. The plain auto return
    // type copies what the reader gives back, so the result can be used after the lock is
    // released.
    std::shared_ptr<StackAudio> audio = api->audio_engine();
    std::lock_guard lock(audio->mutex);
    return read(audio->engine);
  }
  std::vector<uint64_t> attached() {
    return read_engine([](audio::AudioEngine& e) { return e.attached(); });
  }
  // A poll that finds the engine held by another thread.
  void poll_with_engine_held() {
    // Two promises fix the order: the poll starts only once the other thread has the mutex, and
    // that thread lets go only after the poll has returned. A poll that waited for the engine
    // would therefore hang here.
    std::shared_ptr<StackAudio> audio = api->audio_engine();
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard lock(audio->mutex);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    poll();
    release.set_value();
    holder.join();
  }
  // Whether a packet handed over for `call` since the last look carries sound
  // (PCMU silence is all 0xFF after the RTP header), or silence.
  bool handed_over(TovrekHandle call, bool sound) {
    // Each look empties the store of packets, those of other calls included, so one look cannot
    // see what an earlier one took. With `sound` true a packet counts when some byte after the
    // 12-byte header is not 0xFF; with it false, when all of them are.
    bool seen = false;
    for (const testing::AudioTransmitCopy& t : transmits.take()) {
      if (t.call != call || t.payload.size() <= 12) continue;
      const bool silent = std::all_of(t.payload.begin() + 12, t.payload.end(), [](uint8_t b) { return b == 0xFF; });
      seen = seen || silent != sound;
    }
    return seen;
  }
  // Feeds the simulated microphone a tone the devices run in real time.
  void run_devices_with_a_tone() {
    add_default_pair();
    sim::set_io_mode(sim::IoMode::Threaded);
    // Thirty seconds of samples at 48000 Hz, so the tone outlasts the waits of a test while the
    // simulated devices use it up in real time.
    sim::feed(mic, media_sine(48000 * 30, 600, 48000, 0));
  }

  std::vector<TovrekHandle> conferences;
};

// The engine drives the conference under its handle from create to destroy;
// the host never ticks it there.
TEST_F(LocalConferenceOnDevices, TheEngineHoldsTheConferenceFromCreateToDestroy) {
  add_default_pair();
  make_stack();
  const TovrekHandle conference = create(conference_config());
  EXPECT_EQ(attached(), std::vector<uint64_t>{conference});
  std::vector<int16_t> frame(320);
  // One buffer serves as microphone and speaker, which is fine because the call is turned down for
  // the stack's mode. The host and the engine must not both tick the same conference.
  EXPECT_EQ(tovrek_local_conference_tick(conference, 0, frame.data(), 320, frame.data(), 320, nullptr),
            TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the audio engine ticks a conference on a stack in device mode");
  EXPECT_EQ(tovrek_local_conference_destroy(conference), TOVREK_STATUS_OK) << last_error_text();
  conferences.clear();
  EXPECT_TRUE(attached().empty());
}

TEST_F(LocalConferenceOnDevices, WithNoDeviceToOpenCreateIsRefusedAndLeavesNothing) {
  make_stack();
  const TovrekLocalConferenceConfig config = conference_config();
  TovrekHandle conference = TOVREK_HANDLE_NONE;
  EXPECT_EQ(tovrek_local_conference_create(stack, &config, &conference), TOVREK_STATUS_DEVICE_UNUSABLE);
  EXPECT_EQ(last_error_text(), "the audio engine could not open its devices for the conference");
  EXPECT_EQ(conference, TOVREK_HANDLE_NONE);
  // A failed create has to undo each stage it may have reached: a client attached or waiting, a
  // device open asked for or under way, and the pump started. Anything left over could meet the
  // next conference or open a device for nobody.
  read_engine([](audio::AudioEngine& e) {
    EXPECT_TRUE(e.attached().empty());
    EXPECT_TRUE(e.pending_client_ids().empty());
    EXPECT_TRUE(e.open_requests().empty());
    EXPECT_FALSE(e.open_in_flight());
    EXPECT_FALSE(e.pump_running());
    return 0;
  });
  {
    // The try is asserted because reading the table without the mutex would race with other
    // threads of the stack.
    auto guard = api->stack_mutex().try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(api->inner().conferences.empty());
  }
  poll();
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const testing::AudioHostEvent& e) {
    return e.kind == TOVREK_EVENT_KIND_LOCAL_CONFERENCE_CHANGED;
  })) << "the refused conference's joined change is gone with it";

  // Nothing of the refusal stands in the way once a device is there.
  add_default_pair();
  conference = create(config);
  EXPECT_EQ(attached(), std::vector<uint64_t>{conference});
}

// The refusal is the conference's alone: a call whose media starts with no
// device still goes to the engine, and the host is told both opens failed.
TEST_F(LocalConferenceOnDevices, WithNoDeviceACallStillGoesToTheEngine) {
  make_stack();
  const TovrekHandle a = call(1);
  constexpr uint32_t kOpenFailed = 6;
  const auto failed_roles = [&] {
    std::vector<uint32_t> roles;
    for (const TovrekAudioEvent& e : audio_events())
      if (e.change == kOpenFailed) roles.push_back(e.role);
    return roles;
  };
  // The opens are reported through later polls, one event for each role, so the test waits until
  // both have come before it compares their order.
  ASSERT_TRUE(poll_until([&] { return failed_roles().size() >= 2; }));
  EXPECT_EQ(failed_roles(), (std::vector<uint32_t>{TOVREK_AUDIO_ROLE_MICROPHONE, TOVREK_AUDIO_ROLE_SPEAKER}));
  EXPECT_EQ(attached(), std::vector<uint64_t>{a});
}

// A call goes from its own device client to the conference and back: while
// it is a member only the conference sends for it (without this end, the mix
// of nobody else is silence), and once removed it sends the microphone again.
TEST_F(LocalConferenceOnDevices, AMemberLeavesTheDevicesToItsConferenceAndComesBack) {
  run_devices_with_a_tone();
  make_stack();
  // Leaving this end out makes the sender recognisable. With one call as the only member the
  // conference has nothing but silence to send it, while the call's own device client sends the
  // microphone's tone.
  const TovrekHandle conference = create(conference_config(0, TOVREK_TOGGLE_OFF));
  const TovrekHandle a = call(1);
  poll();
  EXPECT_EQ(attached(), (std::vector<uint64_t>{conference, a}));
  EXPECT_TRUE(poll_until([&] { return handed_over(a, true); })) << "the call sends the microphone";

  ASSERT_EQ(tovrek_local_conference_add(conference, a), TOVREK_STATUS_OK) << last_error_text();
  // The add itself detaches the call from the engine, with no poll in between. If both stayed
  // attached, the two would send for the same call.
  EXPECT_EQ(attached(), std::vector<uint64_t>{conference});
  EXPECT_TRUE(poll_until([&] { return handed_over(a, false); })) << "the conference sends for its member";

  ASSERT_EQ(tovrek_local_conference_remove(conference, a), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(attached(), (std::vector<uint64_t>{conference, a}));
  // Throws away what was handed over up to this point, so the sound awaited next was collected
  // after the removal.
  transmits.take();
  EXPECT_TRUE(poll_until([&] { return handed_over(a, true); })) << "the call plays on the devices again";
}

// A start the poll has not yet handed to the engine when the call joins stays
// with the conference: so for a call added before the poll that learns its
// media started, and for one whose hand-over waited on a busy engine.
TEST_F(LocalConferenceOnDevices, APendingStartLeavesAMemberToItsConference) {
  add_default_pair();
  make_stack();
  const TovrekHandle conference = create(conference_config());
  const TovrekHandle before_poll = call(1);
  // No poll has run since the call was filed, so the engine has not been told of it. The poll that
  // finds its media started must see that it is already a member and leave it out.
  ASSERT_EQ(tovrek_local_conference_add(conference, before_poll), TOVREK_STATUS_OK) << last_error_text();
  const TovrekHandle busy_engine = call(2);
  // This poll learns that the second call has started but cannot reach the engine, so the
  // hand-over is left waiting. The add that follows has to cancel it, or the next poll would give
  // the member to the devices as well.
  poll_with_engine_held();
  ASSERT_EQ(tovrek_local_conference_add(conference, busy_engine), TOVREK_STATUS_OK) << last_error_text();
  poll();
  EXPECT_EQ(attached(), std::vector<uint64_t>{conference});
  {
    auto guard = api->stack_mutex().try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(api->inner().audio_attach.empty()) << "nothing waits to hand a member over later";
  }

  // Leaving the conference gives each call to the engine at once, in the order of removal, so the
  // hand-over set aside earlier is not lost to the call.
  for (TovrekHandle member : {before_poll, busy_engine})
    ASSERT_EQ(tovrek_local_conference_remove(conference, member), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(attached(), (std::vector<uint64_t>{conference, before_poll, busy_engine}));
}

TEST(LocalConferenceCapabilities, TheLocalConferenceIsClaimed) {
  TovrekCapabilities capabilities{};
  // The size is stamped before the query, as for the other structs here; the feature is then
  // looked up as one bit among the claimed ones, so further features do not disturb the test.
  capabilities.size = sizeof capabilities;
  ASSERT_EQ(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  EXPECT_NE(capabilities.features & TOVREK_FEATURE_LOCAL_CONFERENCE, 0u);
}

}  // namespace
}  // namespace tovrek::ffi
