#include <gtest/gtest.h>

#include <thread>

#include "tovrek-audio/stack_link.hpp"
#include "tovrek-base/reentry_guard.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {

using session::reentry_key;

namespace {

using CallMediaGuard = EngineTest;

TEST_F(CallMediaGuard, HostCodeInsideACallsMediaIsRefusedReenteringItAndTheListEmptiesAfter) {
  session::SharedMediaSession& session = add_session(1);
  add_session(2);
  {
    std::unique_ptr<HeldSession> outer = call_send_dtmf_guarded(engine, 1);
    ASSERT_NE(outer, nullptr);
    EXPECT_FALSE(outer->was_poisoned());
    EXPECT_TRUE(ReentryGuard::inside(reentry_key(session)));
    // What host code run from inside would reach: refused, not locked again.
    EXPECT_EQ(call_send_dtmf_guarded(engine, 1), nullptr);
    audio::AudioStackLink link(engine.media.media_sessions.at(1));
    EXPECT_EQ(link.rate(), std::nullopt);
    // Another call's media is a different record.
    EXPECT_NE(call_send_dtmf_guarded(engine, 2), nullptr);
    EXPECT_TRUE(ReentryGuard::inside(reentry_key(session)));
  }
  EXPECT_FALSE(ReentryGuard::inside(reentry_key(session)));
  EXPECT_NE(call_send_dtmf_guarded(engine, 1), nullptr);
}

TEST_F(CallMediaGuard, NoMediaOrEndedMediaAnswersNoneAndLeavesTheListAsItWas) {
  EXPECT_EQ(call_send_dtmf_guarded(engine, 1), nullptr);
  EXPECT_TRUE(media_sessions_get(engine, 1).expired());

  session::SharedMediaSession& session = add_session(1);
  EXPECT_EQ(media_sessions_get(engine, 1).lock().get(), &session);
  session::MediaSession::lock(session)->ended = true;
  EXPECT_EQ(call_send_dtmf_guarded(engine, 1), nullptr);
  EXPECT_FALSE(ReentryGuard::inside(reentry_key(session)));
  // The lock was let go as well.
  EXPECT_TRUE(session::MediaSession::lock(session)->ended);
}

TEST(ReentryList, LeavingAnAddressNotListedChangesNothing) {
  int a = 0, b = 0, c = 0;
  ASSERT_TRUE(ReentryGuard::enter(&a));
  ASSERT_TRUE(ReentryGuard::enter(&b));
  ASSERT_TRUE(ReentryGuard::enter(&c));
  ReentryGuard::leave(&a);
  EXPECT_FALSE(ReentryGuard::inside(&a));
  EXPECT_TRUE(ReentryGuard::inside(&b));
  EXPECT_TRUE(ReentryGuard::inside(&c));
  int d = 0;
  ReentryGuard::leave(&d);
  EXPECT_TRUE(ReentryGuard::inside(&b));
  EXPECT_TRUE(ReentryGuard::inside(&c));
  ReentryGuard::leave(&c);
  ReentryGuard::leave(&b);
  EXPECT_TRUE(ReentryGuard::enter(&a));
  ReentryGuard::leave(&a);
}

TEST(ReentryList, LeavingTheInnerCallKeepsTheOuterOneRefused) {
  int outer = 0, inner = 0;
  ReentryScope outer_scope(&outer);
  ASSERT_TRUE(outer_scope.entered());
  {
    ReentryScope inner_scope(&inner);
    ASSERT_TRUE(inner_scope.entered());
  }
  EXPECT_FALSE(ReentryScope(&outer).entered());
  EXPECT_TRUE(ReentryGuard::inside(&outer));
}

TEST(ReentryList, EachThreadHasItsOwnList) {
  int record = 0;
  ReentryScope here(&record);
  ASSERT_TRUE(here.entered());
  bool entered_there = false;
  bool inside_before = true;
  std::thread other([&] {
    ReentryGuard::leave(&record);  // a thread's first use: an empty list
    inside_before = ReentryGuard::inside(&record);
    entered_there = ReentryGuard::enter(&record);
    ReentryGuard::leave(&record);
  });
  other.join();
  EXPECT_FALSE(inside_before);
  EXPECT_TRUE(entered_there);
  EXPECT_TRUE(ReentryGuard::inside(&record));
}

}  // namespace
}  // namespace tovrek::engine::testing
