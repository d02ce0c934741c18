/*
 * Checks the path an exported call takes into a stack. run_export turns the outcome of a callable
 * into a status number and a last-error text; enter_stack, nested in it, resolves the handle,
 * takes the stack mutex, judges the clock reading and runs the body. A refusal may then go into
 * the stack's ring and its log, whose queued lines reach the sink after the mutex is released. The
 * fixture registers one stack and compares status, text, reading, ring and delivered lines after
 * each such call. Clock arithmetic, per-thread marks and the log queue are also tested on their
 * own.
 */
#include "tovrek-ffi/runtime/frame.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/test_support.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// The destructor bumps a counter that lives outside the stack, so a test can see when the last
// shared reference goes. A null pointer means nothing is counted.
struct TestStack : FrameStack {
  TestStack(std::shared_ptr<BasicFrameLog> log, std::atomic<int>* torn_down)
      : FrameStack(Instant::from_parts(1000, 0), log), log_(std::move(log)), torn_down_(torn_down) {}
  ~TestStack() override {
    if (torn_down_) ++*torn_down_;
  }
  // Copies the entries while the diagnostics mutex is held, so the caller compares a snapshot. The
  // stack mutex is not involved, which lets a test read the ring while another thread is inside a
  // call.
  std::vector<RefusalEntry> ring() {
    std::lock_guard lock(diagnostics_mutex());
    return {last_errors().entries().begin(), last_errors().entries().end()};
  }
  std::shared_ptr<BasicFrameLog> log_;
  std::atomic<int>* torn_down_;
  int counter = 0;  // inner state, under the stack mutex
};

class StackFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<BasicFrameLog>();
    // Refusals are logged at level 4, so a sink with this limit receives them. A limit of 3 holds
    // them back.
    log_->set_sink([this](const LogRecord& r) { delivered_.push_back(r); }, 4);
    auto stack = std::make_shared<TestStack>(log_, &torn_down_);
    // The raw pointer has to be read before the move hands ownership to the registry. It stays
    // valid as long as the registry, or a call in progress, still holds the stack.
    stack_ = stack.get();
    handle_ = *registry_.insert(std::move(stack), 5, "no room for another stack");
  }

  // A stack-level export taking now_ms whose body answers `outcome`.
  uint32_t call(std::optional<uint64_t> now_ms, Result<void, ApiError> outcome = {}, StackCall options = {}) {
    // This overwrites whatever reading the options carried, so a test sets the time through the
    // first argument. With nullopt the call brings no reading and there is none to compare.
    options.now_ms = now_ms;
    return run_export([&]() -> Result<void, ApiError> {
      return enter_stack(registry_, handle_, options,
                         [&](TestStack& s, const StackFrameContext& frame) -> Result<void, ApiError> {
                           // A refusal made ahead of the body leaves this count unchanged, which
                           // is how the tests tell the two kinds of refusal apart.
                           ++s.counter;
                           last_now_ = frame.now;
                           return outcome;
                         });
    });
  }

  uint64_t last_reading() { return stack_->clock().last_reading; }

  HandleRegistry<TestStack> registry_{HandleKind::Stack};
  std::shared_ptr<BasicFrameLog> log_;
  std::vector<LogRecord> delivered_;
  std::atomic<int> torn_down_{0};
  TestStack* stack_ = nullptr;
  TovrekHandle handle_ = 0;
  std::optional<Instant> last_now_;
};

// A std::exception gives its what() text, while a std::string or a C string is itself the text.
// Other payloads, such as 42 or a local struct, get one fixed sentence, because there is no text
// to read from them.
TEST(PanicContainment, EveryFailureBecomesStatusEight) {
  EXPECT_EQ(run_export([]() -> Result<void, ApiError> { throw std::runtime_error("index out of range"); }),
            TOVREK_STATUS_PANIC);
  EXPECT_EQ(last_error_text(), "panic: index out of range");
  EXPECT_EQ(run_export([]() -> Result<void, ApiError> { throw std::string("an owned text"); }), 8u);
  EXPECT_EQ(last_error_text(), "panic: an owned text");
  EXPECT_EQ(run_export([]() -> Result<void, ApiError> { throw "a static text"; }), 8u);
  EXPECT_EQ(last_error_text(), "panic: a static text");
  EXPECT_EQ(run_export([]() -> Result<void, ApiError> { throw 42; }), 8u);
  EXPECT_EQ(last_error_text(), "panic with a payload that is not a string");
  EXPECT_EQ(run_export([]() -> Result<void, ApiError> {
              struct NotAText {};
              throw NotAText{};
            }),
            8u);
  EXPECT_EQ(last_error_text(), "panic with a payload that is not a string");
}

TEST_F(StackFrame, SuccessRunsTheBodyAndEmptiesTheLastError) {
  // Leaves an error text behind first; otherwise the empty text checked below would prove nothing
  // about success clearing it.
  run_export([]() -> Result<void, ApiError> { return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "x")); });
  EXPECT_EQ(call(120), TOVREK_STATUS_OK);
  EXPECT_EQ(stack_->counter, 1);
  EXPECT_EQ(last_error_text(), "");
  EXPECT_EQ(last_reading(), 120u);
  ASSERT_TRUE(last_now_);
  // The frame's time is the base plus the reading: 1000 s plus 120 ms gives 1000 s and 120,000,000
  // ns.
  EXPECT_EQ(*last_now_, Instant::from_parts(1000, 120'000'000));
}

// The limit is inclusive: 1000 - 50 = 950 still passes, and 949 is 51 ms behind and is refused.
TEST_F(StackFrame, ClockMayLagFiftyMillisecondsButNotFiftyOne) {
  ASSERT_EQ(call(1000), 0u);
  EXPECT_EQ(call(950), 0u);
  EXPECT_EQ(last_reading(), 1000u);  // a lagging reading leaves it
  EXPECT_EQ(call(949), TOVREK_STATUS_CLOCK_BEHIND);
  EXPECT_EQ(last_error_text(),
            "now_ms is 949, more than 50 ms behind this stack's last reading of 1000; two threads reading one clock "
            "can disagree by a little, but not by that much");
  EXPECT_EQ(stack_->counter, 2);  // the body did not run
}

// With a last reading of 40, subtracting 50 would go below zero in unsigned arithmetic. The lowest
// accepted reading stops at 0 instead, so both 30 and 0 pass.
TEST_F(StackFrame, ClockFloorIsZeroUnderFiftyMilliseconds) {
  ASSERT_EQ(call(40), 0u);
  EXPECT_EQ(call(30), 0u);
  EXPECT_EQ(call(0), 0u);
  EXPECT_EQ(last_reading(), 40u);
}

TEST(ClockCheck, ReadingPastTheEndOfTimeIsAnInvalidArgument) {
  // The base leaves room for 10 more whole seconds. A reading of 10,999 ms adds 10 s and a
  // fraction and still fits, while 11,000 ms adds 11 s and overflows the seconds.
  StackClock clock{Instant::from_parts(UINT64_MAX - 10, 0), 0};
  EXPECT_TRUE(check_now_ms(clock, 10'999));
  auto refused = check_now_ms(clock, 11'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(TovrekStatus::InvalidArgument,
                                      "now_ms is 11000, which is further ahead than a clock reaches"));
  // Log timestamps fall back to the base instant.
  clock.last_reading = 20'000;
  EXPECT_EQ(clock.log_instant(), clock.base);
  // 2,500 ms is 2 s and 500,000,000 ns, so the seconds go from UINT64_MAX - 10 to UINT64_MAX - 8.
  clock.last_reading = 2'500;
  EXPECT_EQ(clock.log_instant(), Instant::from_parts(UINT64_MAX - 8, 500'000'000));
}

TEST_F(StackFrame, RefusedBodyKeepsTheReadingAndIsRecordedAndLogged) {
  ASSERT_EQ(call(500), 0u);
  delivered_.clear();
  // The reading of 700 passes the clock check, but it is stored only if the body succeeds. The
  // ring entry therefore carries 500, the last accepted reading, next to status 9.
  EXPECT_EQ(call(700, make_unexpected(ApiError(TovrekStatus::WrongState, "the call is not ringing"))),
            TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the call is not ringing");
  EXPECT_EQ(last_reading(), 500u);
  EXPECT_EQ(stack_->ring(), (std::vector<RefusalEntry>{{500, 9, "the call is not ringing"}}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], (LogRecord{"refused, WrongState: the call is not ringing", "api", 0, 4}));
}

TEST_F(StackFrame, ClockRefusalIsRecordedToo) {
  ASSERT_EQ(call(5000), 0u);
  ASSERT_EQ(call(10), TOVREK_STATUS_CLOCK_BEHIND);
  auto ring = stack_->ring();
  ASSERT_EQ(ring.size(), 1u);
  // The entry is stamped with the stack's own last reading, not with the refused 10, so a bad
  // reading does not enter the ring's timeline.
  EXPECT_EQ(ring[0].now_ms, 5000u);
  EXPECT_EQ(ring[0].status, 24u);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].message.rfind("refused, ClockBehind: now_ms is 10,", 0), 0u);
}

TEST_F(StackFrame, NoLogLineBelowDebugButTheRingStillRecords) {
  // Replaces the fixture's sink with one whose limit is 3. The log level governs the line alone;
  // the ring is filled regardless.
  log_->set_sink([this](const LogRecord& r) { delivered_.push_back(r); }, 3);
  ASSERT_EQ(call(std::nullopt, make_unexpected(ApiError(TovrekStatus::InvalidArgument, "bad"))), 1u);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(stack_->ring().size(), 1u);
}

TEST_F(StackFrame, RingKeepsTheLastEight) {
  // Nine refusals, numbered 0 to 8, go into a ring of eight. Number 0 is pushed out, leaving 1 at
  // the front as the oldest and 8 at the back.
  for (int i = 0; i < 9; ++i) {
    call(std::nullopt, make_unexpected(ApiError(TovrekStatus::InvalidArgument, fmt::format("refusal {}", i))));
  }
  auto ring = stack_->ring();
  ASSERT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring.front().message, "refusal 1");
  EXPECT_EQ(ring.back().message, "refusal 8");
}

TEST_F(StackFrame, ExportsThatRecordNoRefusalStillDeliverTheLog) {
  // Queuing does not call the sink. The line waits until a call on the stack delivers the log on
  // its way out.
  log_->queue_line(Instant(), 3, "call", "an earlier line");
  StackCall quiet;
  // Turns off both the ring entry and the log line for the refusal, so the one record delivered is
  // the line queued beforehand.
  quiet.records_refusals = false;
  ASSERT_EQ(call(std::nullopt, make_unexpected(ApiError(TovrekStatus::InvalidArgument, "bad")), quiet), 1u);
  EXPECT_TRUE(stack_->ring().empty());
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].message, "an earlier line");
}

TEST_F(StackFrame, PollRaisesTheReadingBeforeItsBody) {
  StackCall poll;
  poll.records_refusals = false;
  // Moves the clock update ahead of the body. The body already sees 800, and the reading stays 800
  // although the body refuses, unlike an ordinary call, which keeps the old reading.
  poll.raise_clock_before_body = true;
  uint64_t seen = 0;
  auto status = run_export([&]() -> Result<void, ApiError> {
    poll.now_ms = 800;
    return enter_stack(registry_, handle_, poll, [&](TestStack& s, const StackFrameContext&) -> Result<void, ApiError> {
      seen = s.clock().last_reading;
      return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "refused after the raise"));
    });
  });
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(seen, 800u);
  EXPECT_EQ(last_reading(), 800u);
}

TEST_F(StackFrame, HandleRefusalsSetOnlyTheLastError) {
  auto status = run_export([&]() -> Result<void, ApiError> {
    return enter_stack(registry_, TOVREK_HANDLE_NONE, StackCall{},
                       [](TestStack&, const StackFrameContext&) -> Result<void, ApiError> { return {}; });
  });
  EXPECT_EQ(status, TOVREK_STATUS_INVALID_HANDLE);
  EXPECT_EQ(last_error_text(), "not a handle from this library");
  // The handle led to no stack, so there is no ring the refusal could belong to.
  EXPECT_TRUE(stack_->ring().empty());
}

TEST_F(StackFrame, RefusedFromInsideAFrameOfTheSameStack) {
  {
    // The entry marks this thread as inside a frame of the named stack until its scope ends.
    FrameList::Entry media_frame(handle_);
    EXPECT_EQ(call(10), TOVREK_STATUS_BUSY);
    EXPECT_EQ(last_error_text(),
              "this thread is inside a frame of a call on this stack, and the stack's work may need that call's "
              "media: call into the stack once the frame is done");
    {
      // The newest entry now names a different handle, yet the call is still refused: the whole
      // list is searched, not just its innermost entry.
      FrameList::Entry other_stack(handle_ + 1);
      EXPECT_EQ(call(10), TOVREK_STATUS_BUSY);
    }
  }
  {
    // A frame of an unrelated stack, with its own tag and index, does not block the call. This is
    // the one body that runs, hence the count of 1 below.
    FrameList::Entry other_stack(encode_handle(1, HandleKind::Stack, 9, 3));
    EXPECT_EQ(call(10), TOVREK_STATUS_OK);
  }
  EXPECT_EQ(stack_->counter, 1);
  EXPECT_TRUE(stack_->ring().empty());
}

// If unwinding left the entry behind, each later call on that stack from this thread would be
// answered with Busy.
TEST_F(StackFrame, FrameEntryIsRemovedWhenAFailureUnwinds) {
  try {
    FrameList::Entry frame(handle_);
    throw std::runtime_error("unwinds");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(FrameList::empty());
  EXPECT_EQ(call(10), 0u);
}

TEST_F(StackFrame, BusyStackIsRefusedAtOnceWithoutRecord) {
  std::promise<void> entered, release;
  std::thread blocker([&] {
    run_export([&]() -> Result<void, ApiError> {
      return enter_stack(registry_, handle_, StackCall{},
                         [&](TestStack&, const StackFrameContext&) -> Result<void, ApiError> {
                           entered.set_value();
                           release.get_future().wait();
                           return {};
                         });
    });
  });
  // Waits until the blocker is in its body and so holds the stack mutex; without this the call
  // below might get in first.
  entered.get_future().wait();
  delivered_.clear();
  log_->queue_line(Instant(), 3, "call", "queued while busy");
  EXPECT_EQ(call(10), TOVREK_STATUS_BUSY);
  EXPECT_EQ(last_error_text(), "this stack is in use by a call on another thread");
  EXPECT_TRUE(stack_->ring().empty());
  // The blocker must be let go before the join, or both threads would wait for ever. After the
  // join, delivered_ can be read without racing its sink.
  release.set_value();
  blocker.join();
  // The blocker's own delivery hands out the line; the busy call added nothing.
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].message, "queued while busy");
}

TEST_F(StackFrame, PanicInTheBodyPoisonsTheMutexAndRecordsNothing) {
  auto status = run_export([&]() -> Result<void, ApiError> {
    return enter_stack(registry_, handle_, StackCall{.now_ms = 300},
                       [](TestStack&, const StackFrameContext&) -> Result<void, ApiError> {
                         throw std::logic_error("broken invariant");
                       });
  });
  EXPECT_EQ(status, TOVREK_STATUS_PANIC);
  EXPECT_EQ(last_error_text(), "panic: broken invariant");
  EXPECT_TRUE(stack_->ring().empty());
  EXPECT_TRUE(delivered_.empty());
  // The reading of 300 is lost with the failed body, because it would have been stored after a
  // successful return.
  EXPECT_EQ(last_reading(), 0u);
  // The poisoned mutex is taken all the same.
  bool poisoned = false;
  EXPECT_EQ(run_export([&]() -> Result<void, ApiError> {
              return enter_stack(registry_, handle_, StackCall{},
                                 [&](TestStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                                   // The mark is readable from inside the body, so code that runs
                                   // after a failure can tell that the inner state may be half
                                   // changed.
                                   poisoned = s.stack_mutex().poisoned();
                                   return {};
                                 });
            }),
            0u);
  EXPECT_TRUE(poisoned);
}

TEST_F(StackFrame, StackRemovedDuringACallIsTornDownWhenTheCallReturns) {
  // Starts at -1 so that 0 can come only from the body having run and seen no teardown. The
  // running call holds its own reference, and the stack goes when that is dropped.
  int torn_down_inside = -1;
  auto status = run_export([&]() -> Result<void, ApiError> {
    return enter_stack(registry_, handle_, StackCall{},
                       [&](TestStack&, const StackFrameContext&) -> Result<void, ApiError> {
                         // What a destroy on another thread does meanwhile.
                         EXPECT_TRUE(registry_.remove(handle_));
                         torn_down_inside = torn_down_.load();
                         return {};
                       });
  });
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(torn_down_inside, 0);
  EXPECT_EQ(torn_down_.load(), 1);
  EXPECT_EQ(call(10), TOVREK_STATUS_STALE_HANDLE);
  EXPECT_EQ(last_error_text(), "what the handle named is gone");
}

TEST_F(StackFrame, AfterUnlockRunsWithoutTheMutexBeforeTheLogDelivery) {
  log_->queue_line(Instant(), 3, "call", "a line");
  bool could_lock = false;
  size_t delivered_before = 99;
  run_export([&]() -> Result<void, ApiError> {
    return enter_stack(
        registry_, handle_, StackCall{},
        [](TestStack&, const StackFrameContext&) -> Result<void, ApiError> { return {}; },
        [&](TestStack& s, const Result<void, ApiError>& result) {
          EXPECT_TRUE(result.has_value());
          auto guard = s.stack_mutex().try_lock();
          could_lock = guard.has_value();
          delivered_before = delivered_.size();
        });
  });
  EXPECT_TRUE(could_lock);
  EXPECT_EQ(delivered_before, 0u);
  EXPECT_EQ(delivered_.size(), 1u);
}

TEST(AudioCallbackFlag, SetOnlyInsideItsScope) {
  EXPECT_FALSE(AudioCallbackFlag::is_set());
  {
    AudioCallbackFlag::Scope scope;
    EXPECT_TRUE(AudioCallbackFlag::is_set());
    // Starts as true, so the false seen after the join must come from the other thread. The mark
    // belongs to the thread that opened the scope.
    bool other_thread = true;
    std::thread([&] { other_thread = AudioCallbackFlag::is_set(); }).join();
    EXPECT_FALSE(other_thread);
  }
  EXPECT_FALSE(AudioCallbackFlag::is_set());
}

TEST(CallMediaFrame, RefusedWheneverTheThreadIsInsideAnyFrame) {
  struct Media {};
  HandleRegistry<Media> media(HandleKind::CallMedia);
  TovrekHandle h = *media.insert(std::make_shared<Media>(), 0, "no room for another media handle");
  EXPECT_TRUE(resolve_call_media(media, h));
  // The frame names a stack and has nothing to do with the media handle, yet it is enough for a
  // refusal. Entering a stack is laxer and refuses only for frames of that same stack.
  FrameList::Entry frame(encode_handle(1, HandleKind::Stack, 0, 0));
  auto refused = resolve_call_media(media, h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, TovrekStatus::Busy);
  EXPECT_EQ(refused.error().message.rfind("this thread is inside a frame of a call's media", 0), 0u);
}

TEST(BasicFrameLog, QueueHoldsAtMostItsBoundAndCountsWhatItDrops) {
  BasicFrameLog log;
  std::vector<LogRecord> got;
  log.set_sink([&](const LogRecord& r) { got.push_back(r); }, 5);
  // Three lines more than the queue can hold are offered with no delivery in between, so exactly
  // three are dropped.
  for (size_t i = 0; i < BasicFrameLog::kMaxQueued + 3; ++i) log.queue_line(Instant(), 4, "api", "line");
  EXPECT_EQ(log.dropped(), 3u);
  log.deliver();
  ASSERT_EQ(got.size(), BasicFrameLog::kMaxQueued);
  log.queue_line(Instant(), 4, "api", "after");
  log.deliver();
  ASSERT_EQ(got.size(), BasicFrameLog::kMaxQueued + 1);
  // The number of dropped lines travels on the next line that finds room, so whoever reads the
  // sink learns of the gap.
  EXPECT_EQ(got.back().suppressed, 3u);
}

}  // namespace
}  // namespace tovrek::ffi
