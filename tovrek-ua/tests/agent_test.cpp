// The agent record: creation, identifiers, the recording and screening slots.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/diag/recording.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Each row breaks one rule, except the third, which breaks two to fix the order of the checks. The
// whole error text is compared, so a change of wording or of check order fails here. A zero
// interval is refused at creation because a timer re-armed with it would be due again at the same
// instant, and the tick could never get past it.
TEST(AgentCreate, RefusesZeroTimersAndZeroKeepalive) {
  struct Case {
    Duration t1, t2;
    std::optional<Duration> keepalive;
    std::string text;
  };
  const std::string timers =
      "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same instant "
      "forever";
  const std::string keepalive =
      "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the same "
      "instant forever";
  const std::vector<Case> cases = {
      {Duration::zero(), Duration::from_secs(4), Duration::from_secs(25), timers},
      {Duration::from_millis(500), Duration::zero(), Duration::from_secs(25), timers},
      {Duration::zero(), Duration::from_secs(4), Duration::zero(), timers},  // timers are checked first
      {Duration::from_millis(500), Duration::from_secs(4), Duration::zero(), keepalive},
  };
  std::array<uint8_t, 32> entropy{};
  for (const Case& c : cases) {
    core::EndpointConfig cfg;
    cfg.timers.t1 = c.t1;
    cfg.timers.t2 = c.t2;
    cfg.keepalive_interval = c.keepalive;
    auto made = Agent::create(cfg, ByteSpan(entropy.data(), entropy.size()));
    ASSERT_FALSE(made);
    EXPECT_EQ(core::to_string(made.error()), c.text);
  }
}

// The default T1 comes out as half a second here, since 64 times 500 ms is the 32 s expected.
TEST(AgentCreate, TransactionTimeoutIsSixtyFourT1AndSaturates) {
  core::EndpointConfig cfg;
  EXPECT_EQ(agent(cfg).transaction_timeout(), Duration::from_secs(32));
  cfg.keepalive_interval = std::nullopt;  // no keep-alives is allowed
  // 64 times this T1 is about twice UINT64_MAX seconds. The product has to clamp to
  // Duration::max(), because a wrapped one could turn a huge timeout into a short one.
  cfg.timers.t1 = Duration::from_secs(UINT64_MAX / 32);
  EXPECT_EQ(agent(cfg).transaction_timeout(), Duration::max());
}

TEST(AgentCreate, StartsEmptyAndRunning) {
  Agent a = agent();
  EXPECT_EQ(AgentInternals::announcements(a).wait(), Duration::from_secs(20));
  EXPECT_EQ(AgentInternals::lifecycle(a).state(), LifecycleState::Running);
  EXPECT_EQ(a.admission().rate.burst, 10u);
  EXPECT_EQ(a.admission().rate.interval, Duration::from_secs(2));
  // An empty queue, a recording never started and a recording not running each answer with a plain
  // falsy value, so a host may ask at any time without first checking the state.
  EXPECT_FALSE(a.pop_event());
  EXPECT_FALSE(a.stop_recording());
  EXPECT_FALSE(a.recording());
}

// Six kinds are drawn once and all give 0, which shows that no kind advances another's counter.
// The second account id is then 1.
TEST(AgentIds, EachKindStartsAtZeroAndCallsShareWithReferrals) {
  Agent a = agent();
  EXPECT_EQ(a.next_account_id(), 0u);
  EXPECT_EQ(a.next_subscription_handle(), 0u);
  EXPECT_EQ(a.next_publication_handle(), 0u);
  EXPECT_EQ(a.next_message_handle(), 0u);
  EXPECT_EQ(a.next_probe_handle(), 0u);
  EXPECT_EQ(a.next_announcement_id(), 0u);
  EXPECT_EQ(a.next_account_id(), 1u);
  // A referral is named from the call counter: the next call skips past it.
  EXPECT_EQ(a.next_call_handle(), 0u);
  EXPECT_EQ(a.next_call_handle(), 1u);
  EXPECT_EQ(a.next_call_handle(), 2u);
}

TEST(AgentIds, CounterWrapsToZeroAndPassesOverIdsStillInUse) {
  // next() gives the first id at or after the counter that the predicate does not claim, then
  // stands one past it. Here UINT32_MAX - 1 and UINT32_MAX come out, the count wraps, 0 and 1 are
  // passed over for 2, and 3 is passed over for 4.
  IdCounter counter(UINT32_MAX - 1);
  std::set<uint32_t> live = {0, 1, 3};
  // The set is captured by reference, so clearing it below changes what this same predicate
  // answers for the second counter.
  auto in_use = [&](uint32_t id) { return live.contains(id); };
  EXPECT_EQ(counter.next(in_use), UINT32_MAX - 1);
  EXPECT_EQ(counter.next(in_use), UINT32_MAX);
  // After the wrap, 0 and 1 belong to records that are still live.
  EXPECT_EQ(counter.next(in_use), 2u);
  EXPECT_EQ(counter.next(in_use), 4u);
  live.clear();
  IdCounter fresh(UINT32_MAX);
  EXPECT_EQ(fresh.next(in_use), UINT32_MAX);
  EXPECT_EQ(fresh.next(in_use), 0u);
}

TEST(AgentIds, ALiveCallIsNeverHandedOutAgain) {
  Agent a = agent();
  CallHandle first = a.next_call_handle();
  AgentInternals::calls(a).tables().calls.emplace(first, CallRecord{});
  // Call handles are checked against the transfer table as well as the call table. With first at 0
  // the counter stands at 1, which this record occupies, so the next handle is 2. Dropping the
  // transfer check would give a call and a referral the same number.
  AgentInternals::transfers(a).table().emplace(first + 1, TransferRecord{});
  EXPECT_EQ(a.next_call_handle(), first + 2);
}

TEST(AgentRecording, StopTwiceGivesTheSameRecordingUntilCleared) {
  Agent a = agent();
  a.start_recording("first run");
  EXPECT_TRUE(a.recording());
  // This one input is the single frame counted after the stop.
  ASSERT_TRUE(a.receive(core::transport_input::Bound{sa("127.0.0.1:5060"), std::nullopt, 1, core::Transport::Udp},
                        kStart));
  const Agent::Finished* one = a.stop_recording();
  ASSERT_NE(one, nullptr);
  // There are two levels to test: a null pointer means there is nothing to hand over, while a
  // non-null one may still hold an error instead of a recording.
  ASSERT_TRUE(*one);
  ASSERT_EQ((*one)->frames.size(), 1u);
  EXPECT_EQ((*one)->note, "first run");
  const Agent::Finished* two = a.stop_recording();
  ASSERT_NE(two, nullptr);
  // Both pointers are read before clear_recording empties the slot. After that, stopping gives
  // null again.
  EXPECT_EQ(core::recording_text(**two), core::recording_text(**one));
  a.clear_recording();
  EXPECT_EQ(a.stop_recording(), nullptr);
}

TEST(AgentRecording, StartReplacesARunningAndAnUnreadRecording) {
  Agent a = agent();
  a.start_recording(std::nullopt);
  (void)a.receive(core::transport_input::Bound{sa("127.0.0.1:5060"), std::nullopt, 1, core::Transport::Udp}, kStart);
  // The running recording already holds the Bound input. Starting again drops it, so the next stop
  // yields no frames and the new note.
  a.start_recording("second");
  const Agent::Finished* done = a.stop_recording();
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->frames.empty());
  EXPECT_EQ((*done)->note, "second");

  a.start_recording("third");
  a.start_recording("fourth");  // the finished "second" was never cleared: it is forgotten too
  // Calling stop_recording over and over is harmless here, because later calls return the kept
  // result.
  ASSERT_TRUE(a.stop_recording() && *a.stop_recording());
  EXPECT_EQ((*a.stop_recording())->note, "fourth");
}

TEST(AgentRecording, ANoteWithAControlCharacterCannotBeFinishedAndTheErrorStays) {
  Agent a = agent();
  // Starting reports nothing about the bad note. The refusal shows up at the stop, is kept like a
  // finished recording, and goes only with the clear.
  a.start_recording("two\nlines");
  const Agent::Finished* done = a.stop_recording();
  ASSERT_NE(done, nullptr);
  ASSERT_FALSE(*done);
  EXPECT_EQ(core::to_string(done->error()), "a note and a cue label are one line of text");
  EXPECT_FALSE(*a.stop_recording());
  a.clear_recording();
  EXPECT_EQ(a.stop_recording(), nullptr);
}

TEST(AgentRecording, TokensAfterTheStopDoNotComeFromTheRecordedSeed) {
  Agent a = agent();
  Agent b = agent();
  a.start_recording(std::nullopt);
  b.start_recording(std::nullopt);
  std::string during = a.endpoint().random_token();
  // Equal tokens prove that both generators stand in the same state. Without this check, the
  // difference after the stop would prove nothing about the reseeding.
  EXPECT_EQ(b.endpoint().random_token(), during);
  (void)a.stop_recording();
  // b keeps drawing from the recorded seed; a was reseeded at the stop.
  EXPECT_NE(a.endpoint().random_token(), b.endpoint().random_token());
}

TEST(AgentScreen, ClearWithoutAPolicyDoesNothingAndClearRemovesOne) {
  Agent a = agent();
  a.clear_screen();
  EXPECT_FALSE(a.admission().screen);
  // The policy is never run in this test; only its presence in the slot is looked at.
  a.set_screen([](std::optional<std::string_view>, const core::RawMessage&) { return std::nullopt; });
  EXPECT_TRUE(a.admission().screen);
  a.clear_screen();
  EXPECT_FALSE(a.admission().screen);
}

}  // namespace
}  // namespace tovrek::ua
