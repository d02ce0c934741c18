// What no export reaches: the outbox ceiling and its delivery role, the
// busy answers of the state text and its bound, refusals of exports that
// take the host's clock, a destroy racing a poll, and the error maps.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-ffi/handle/stack_state_text.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::StackFixture;

core::SendError send_error_of(core::SendError::Kind kind) {
  core::SendError error;
  error.kind = kind;
  return error;
}

std::vector<OutboxEntry> outbox_entries(size_t n) {
  std::vector<OutboxEntry> entries(n);
  for (OutboxEntry& e : entries) e.event.kind = TOVREK_EVENT_KIND_STARTED;
  return entries;
}

// park answers two things: how many entries found no room, and whether the caller now holds the
// delivery role and so has to call deliver. A caller that is not given the role leaves its entries
// for the one that has it.
TEST(EventOutboxTest, ParksUpToTheCeilingAndDropsTheNewest) {
  EventOutbox outbox;
  auto entries = outbox_entries(5000);
  EventOutbox::Parked parked = outbox.park(entries);
  EXPECT_EQ(outbox.held(), 4096u);
  // 5000 entries against a ceiling of 4096 leave 904 over. The count belongs to this call and is
  // not a running total: the next park reports 1, not 905.
  EXPECT_EQ(parked.dropped, 904u);
  EXPECT_TRUE(parked.delivery_role);
  // While the role is held, another park only parks.
  auto more = outbox_entries(1);
  EventOutbox::Parked second = outbox.park(more);
  EXPECT_FALSE(second.delivery_role);
  EXPECT_EQ(second.dropped, 1u);
}

void throwing_event_callback(const TovrekEvent*, void*) { throw std::runtime_error("host callback failed"); }
void counting_event_callback(const TovrekEvent*, void* user_data) { ++*static_cast<size_t*>(user_data); }

// A role lost with the exception would leave the outbox without anyone to deliver: later parks
// would be told that somebody else has it, and events would pile up to the ceiling.
TEST(EventOutboxTest, ACallbackThatFailsGivesTheDeliveryRoleUp) {
  EventOutbox outbox;
  auto entries = outbox_entries(3);
  ASSERT_TRUE(outbox.park(entries).delivery_role);
  EXPECT_THROW(outbox.deliver(throwing_event_callback, nullptr), std::runtime_error);
  auto next = outbox_entries(1);
  // Being offered the role again is the sign that the failed deliver gave it back.
  EXPECT_TRUE(outbox.park(next).delivery_role);
  size_t seen = 0;
  EventOutbox::Delivered delivered = outbox.deliver(counting_event_callback, &seen);
  // One event arrives, the one parked after the failure. The three from the failed delivery are
  // not handed out again, and nothing is left held.
  EXPECT_EQ(delivered.delivered, 1u);
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(delivered.still_held, 0u);
}

class StackInsideTest : public StackFixture {};

TEST_F(StackInsideTest, AFullOutboxDropsTheNewestAndCountsThem) {
  // Another poll holds the delivery role and 4096 events wait.
  auto waiting = outbox_entries(EventOutbox::kCeiling);
  // The role is taken here and not given back, so the poll below sees an outbox that is full and
  // already being delivered by someone else.
  ASSERT_TRUE(stack->outbox().park(waiting).delivery_role);
  TovrekPollResult result{};
  result.size = sizeof result;
  // The poll raises "started", finds no room for it and still answers OK: a dropped event is not
  // an error of the poll, and shows up in the counters and the state text instead.
  ASSERT_EQ(tovrek_stack_poll(handle, 0, &result), TOVREK_STATUS_OK);
  EXPECT_EQ(result.events_delivered, 0u);
  TovrekCounters counters{};
  counters.size = sizeof counters;
  ASSERT_EQ(tovrek_stack_counters(handle, &counters), TOVREK_STATUS_OK);
  EXPECT_EQ(counters.events_dropped, 1u);
  EXPECT_NE(state_text().find("queues: events dropped 1,"), std::string::npos);
  // The callback did not run at all, neither for the dropped event nor for those waiting, because
  // this poll was not given the delivery role.
  EXPECT_TRUE(events.kinds.empty());
}

TEST_F(StackInsideTest, BusyStateTextAnswersWithTheLastPollsSnapshot) {
  std::string answer;
  // The question has to come from a second thread, since this one holds the stack while it is
  // asked. The join makes the answer complete before the test reads it.
  auto ask_from_another_thread = [&] {
    std::thread asker([&] {
      size_t needed = 0;
      // The first call passes no buffer and learns the size needed, the second fills a buffer of
      // that size. The size includes the terminating zero, which the resize afterwards takes off.
      // The stack stays held throughout, so the text cannot grow between the two.
      tovrek_stack_state_text(handle, nullptr, 0, &needed);
      answer.assign(needed, '\0');
      EXPECT_EQ(tovrek_stack_state_text(handle, answer.data(), answer.size(), nullptr), TOVREK_STATUS_OK);
      answer.resize(needed - 1);
    });
    asker.join();
  };
  {
    // The lock lasts until the end of this block. It must be gone before the poll below, which
    // would otherwise be answered as busy and keep no snapshot.
    auto held = stack->stack_mutex().try_lock();
    ASSERT_TRUE(held);
    ask_from_another_thread();
  }
  EXPECT_EQ(answer, fmt::format("stack {} was in use when asked, and no poll has kept a snapshot yet\n", handle));

  ASSERT_EQ(tovrek_stack_poll(handle, 700, nullptr), TOVREK_STATUS_OK);  // "started" keeps a snapshot
  std::string kept;
  {
    // Snapshots are guarded by the diagnostics mutex and not by the stack's, which is what lets a
    // text be answered while the stack is in use. The text is copied so that it can be compared
    // after the lock is released.
    std::lock_guard lock(stack->diagnostics_mutex());
    ASSERT_TRUE(stack->snapshot().text);
    kept = *stack->snapshot().text;
  }
  {
    auto held = stack->stack_mutex().try_lock();
    ASSERT_TRUE(held);
    ask_from_another_thread();
  }
  // The first line of the snapshot is its own heading. The busy answer puts a different one in its
  // place, so the rest is compared from the second line on.
  std::string rest = kept.substr(kept.find('\n') + 1);
  EXPECT_EQ(answer,
            fmt::format("stack {} was in use when asked; this is the snapshot the last poll kept at 700 ms\n{}", handle, rest));
}

TEST_F(StackInsideTest, StateTextIsCutWithinItsBound) {
  auto held = stack->stack_mutex().try_lock();
  ASSERT_TRUE(held);
  LastErrorsRing ring;
  // Eight refusals of 4000 letters come to 32000 characters, enough to run into the bound. They
  // sit in a ring of the test's own, which is passed in, so the stack's recorded errors are not
  // touched.
  for (int i = 0; i < 8; ++i) ring.push(RefusalEntry{0, 1, std::string(4000, 'a' + i)});
  std::string text = stack_state_text_body(ring, handle, *stack);
  // The limit includes the closing marker, which takes 13 characters with its two line breaks. The
  // lower bound of 16 below the limit shows that hardly more is cut than the marker needs.
  EXPECT_LE(text.size(), kStateTextLimit);
  EXPECT_GE(text.size(), kStateTextLimit - 16);
  EXPECT_TRUE(text.ends_with("\n[truncated]\n"));
  EXPECT_TRUE(text.starts_with(fmt::format("stack {}, taken at 0 ms with the stack held\n", handle)));
}

struct CapturedLines {
  std::vector<std::string> lines;
};
// The strings are built from pointer and length, so no terminator is relied on, and they are
// copies that can be read after the callback has returned. A line comes out as target, level and
// message with spaces between them.
void capture_log_line(const TovrekLogRecord* record, void* user_data) {
  static_cast<CapturedLines*>(user_data)->lines.push_back(std::string(record->target, record->target_len) + " " +
                                                          std::to_string(record->level) + " " +
                                                          std::string(record->message, record->message_len));
}

TEST_F(StackInsideTest, AClockBehindIsRefusedRecordedAndLoggedUnderApi) {
  CapturedLines captured;
  ASSERT_EQ(tovrek_stack_log(handle, 4, capture_log_line, &captured), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_stack_poll(handle, 200, nullptr), TOVREK_STATUS_OK);
  bool ran = false;
  // enter_stack is called directly, so that the test can supply the body and see whether it runs.
  // A reading of 100 after one of 200 is 100 ms behind, over the 50 ms allowed, and the refusal
  // has to come before the body touches the stack.
  auto refused = enter_stack(api_stacks(), handle, StackCall{.now_ms = 100},
                             [&](ApiStack&, const StackFrameContext&) -> Result<void, ApiError> {
                               ran = true;
                               return {};
                             });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);
  const std::string message =
      "now_ms is 100, more than 50 ms behind this stack's last reading of 200; two threads reading one clock can "
      "disagree by a little, but not by that much";
  // One line in total: the poll at 200 logged nothing, so the line is the refusal's.
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "api 4 refused, ClockBehind: " + message);
  // The entry is dated with the last accepted reading, 200 ms, and not with the refused 100, so
  // times in the ring do not run backwards because of a bad clock.
  EXPECT_NE(state_text().find("last errors: 1\n  at 200 ms, ClockBehind: " + message + "\n"), std::string::npos);
}

TEST_F(StackInsideTest, AnUnboundedT1Saturates) {
  // The fixture's stack has ordinary timers, so it is destroyed and the test's reference to it
  // dropped before one with the extreme values is made in its place.
  tovrek_stack_destroy(handle);
  stack.reset();
  TovrekStackConfig config = testing::stack_test_config(testing::record_stack_event, &events);
  config.timer_t1_ms = UINT64_MAX;
  config.timer_t2_ms = UINT64_MAX;
  make(config);
  auto held = stack->stack_mutex().try_lock();
  ASSERT_TRUE(held);
  // 64 x T1 stays at the largest wait instead of wrapping into a short one.
  EXPECT_EQ(StackInternals::agent(stack->inner().stack).transaction_timeout(), Duration::from_millis(UINT64_MAX).saturating_mul(64));
  // The check above uses saturating_mul for its own expectation. This one does without it: 64
  // times T1 may not come out shorter than T1 itself.
  EXPECT_GE(StackInternals::agent(stack->inner().stack).transaction_timeout(), Duration::from_millis(UINT64_MAX));
}

struct DestroyDuringPoll {
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  // A weak pointer, so that watching the stack does not keep it alive and spoil the check.
  std::weak_ptr<ApiStack> stack;
  // A start value that the destroy has to overwrite before the status check can pass.
  uint32_t destroy_status = 99;
  bool alive_after_destroy = false;
};

// This runs as the event callback, inside the poll. Joining the destroying thread means the poll
// cannot go on until the destroy has returned, so a destroy that waited for the poll to end would
// deadlock here.
void destroy_from_another_thread(const TovrekEvent*, void* user_data) {
  auto* d = static_cast<DestroyDuringPoll*>(user_data);
  std::thread destroyer([d] { d->destroy_status = tovrek_stack_destroy(d->handle); });
  destroyer.join();
  // The destroy has already answered, yet the stack must still exist, because the poll that called
  // this function goes on using it after the callback.
  d->alive_after_destroy = !d->stack.expired();
}

TEST(StackLifetimeTest, DestroyDuringAPollEndsTheStackWhenThePollReturns) {
  DestroyDuringPoll d;
  TovrekStackConfig config = testing::stack_test_config(destroy_from_another_thread, &d);
  ASSERT_EQ(tovrek_stack_create(&config, &d.handle), TOVREK_STATUS_OK);
  // The reference returned by the lookup ends with this statement, which leaves the test with the
  // weak pointer alone.
  d.stack = *api_stacks().lookup(d.handle);
  EXPECT_EQ(tovrek_stack_poll(d.handle, 0, nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(d.destroy_status, TOVREK_STATUS_OK);
  EXPECT_TRUE(d.alive_after_destroy);
  // Once the poll has returned, its reference is gone and the stack with it. The handle then
  // answers as stale, since it did once name a stack.
  EXPECT_TRUE(d.stack.expired());
  EXPECT_EQ(tovrek_stack_poll(d.handle, 0, nullptr), TOVREK_STATUS_STALE_HANDLE);
}

TEST_F(StackInsideTest, TwoPollersOneIsBusy) {
  {
    auto held = stack->stack_mutex().try_lock();
    ASSERT_TRUE(held);
    uint32_t status = 0;
    // The text is read on the thread that made the refused call, next to the call it belongs to.
    std::thread other([&] {
      status = tovrek_stack_poll(handle, 0, nullptr);
      EXPECT_EQ(testing::last_error_text(), "this stack is in use by a call on another thread");
    });
    other.join();
    EXPECT_EQ(status, TOVREK_STATUS_BUSY);
  }
  // Racing pollers: each poll runs or is busy, and "started" is raised once.
  // They poll at one instant: with a clock each, one thread's poll could
  // come after the other's later one and be refused as a clock going back.
  std::atomic<int> busy{0};
  auto poller = [&] {
    for (int i = 0; i < 200; ++i) {
      uint32_t s = tovrek_stack_poll(handle, 0, nullptr);
      EXPECT_TRUE(s == TOVREK_STATUS_OK || s == TOVREK_STATUS_BUSY) << s;
      if (s == TOVREK_STATUS_BUSY) ++busy;
    }
  };
  std::thread a(poller), b(poller);
  a.join();
  b.join();
  // The list is read after both joins, so no callback can still be writing to it. Of up to 400
  // polls, one raises the event, whichever thread gets in first.
  EXPECT_EQ(events.kinds, std::vector<uint32_t>{TOVREK_EVENT_KIND_STARTED});
}

TEST(ErrorMapsTest, AgentAndMediaErrorsReachTheirStatuses) {
  namespace e = ua::error;
  struct AgentCase {
    ua::Error error;
    TovrekStatus status;
  };
  // The kind of error alone does not settle the status. Send goes to three statuses by its inner
  // kind: an unknown transport is TransportDown, a reached limit LimitReached, a failed build
  // NotSent. Publish is WrongState by default, and InvalidArgument when the document cannot be
  // written.
  const std::vector<AgentCase> agent_cases{
      {e::NoRegistrar{}, TovrekStatus::InvalidArgument},
      {e::InvalidKeepalive{Duration::from_millis(500)}, TovrekStatus::InvalidArgument},
      {e::WrongState{}, TovrekStatus::WrongState},
      {e::NoWallClock{}, TovrekStatus::WrongState},
      {e::NoSuchCall{}, TovrekStatus::StaleHandle},
      {e::MessagePending{}, TovrekStatus::Busy},
      {e::NotAFocus{}, TovrekStatus::NotAFocus},
      {e::Send{send_error_of(core::SendError::Kind::UnknownTransport)}, TovrekStatus::TransportDown},
      {e::Send{send_error_of(core::SendError::Kind::LimitReached)}, TovrekStatus::LimitReached},
      {e::Send{send_error_of(core::SendError::Kind::Build)}, TovrekStatus::NotSent},
      {e::NoSuchSubscription{}, TovrekStatus::NotSent},
      {e::Publish{ua::PublishError{}}, TovrekStatus::WrongState},
      // A document the PIDF writer refuses is the caller's to change.
      {e::Publish{ua::PublishError{ua::PublishError::Kind::Unwritable, {},
                                   ua::PresenceError{ua::PresenceError::Kind::Unwritable, "an id used twice"}}},
       TovrekStatus::InvalidArgument},
  };
  for (const AgentCase& c : agent_cases) {
    ApiError mapped = agent_error_to_status(c.error);
    EXPECT_EQ(mapped.status, c.status) << mapped.message;
    // The mapping must pass the error's own text on unchanged, so that the host reads the same
    // words as a caller of the library beneath.
    EXPECT_EQ(mapped.message, ua::to_string(c.error));
  }
  using K = session::MediaError::Kind;
  const std::vector<std::pair<K, TovrekStatus>> media_cases{
      {K::UnknownPayload, TovrekStatus::NotSupported}, {K::NoCodecs, TovrekStatus::InvalidArgument},
      {K::TooManyDigits, TovrekStatus::Exhausted},     {K::NotJoined, TovrekStatus::WrongState},
      {K::PacketTooLong, TovrekStatus::BufferTooSmall}, {K::SrtpRequired, TovrekStatus::SecurityPolicy},
      {K::Recording, TovrekStatus::RecordingFailed},   {K::NoText, TovrekStatus::NotNegotiated},
      {K::IcePathLost, TovrekStatus::NotSent},
  };
  // Media errors take a different function from agent errors but keep the same two promises: a
  // status chosen by kind, and the error's text unchanged.
  for (auto [kind, status] : media_cases) {
    session::MediaError error = session::MediaError::of(kind);
    ApiError mapped = engine_error_to_status(error);
    EXPECT_EQ(mapped.status, status) << mapped.message;
    EXPECT_EQ(mapped.message, to_string(error));
  }
}

}  // namespace
}  // namespace tovrek::ffi
