// The log the engine step writes its event and media lines to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

namespace ev = ua::event;

class SetLogTest : public EngineTest {
 protected:
  void queue_changed_and_confirmed() {
    engine.media.media_events.push_back(
        {7, session::MediaEvent{session::MediaEvent::Changed{session::Codec::Opus, session::Direction::SendOnly}}});
    push_agent_event(ev::CallConfirmed{7, std::nullopt, false});
  }
};

TEST_F(SetLogTest, TheStepWritesToTheLogSetLastOnly) {
  attach_log(kLogDebug);
  const std::shared_ptr<LogState> first = log;
  const std::shared_ptr<KeepingSink> first_sink = sink;
  sink = std::make_shared<KeepingSink>();
  attach_log(kLogDebug);
  EXPECT_EQ(first.use_count(), 1) << "the engine let the first log go";

  queue_changed_and_confirmed();
  poll();
  EXPECT_TRUE(drained(*first, *first_sink).empty());
  EXPECT_EQ(drained(*log, *sink), (std::vector<std::string>{"call 7: Changed", "call 7: confirmed"}));
}

TEST_F(SetLogTest, AtInfoTheKindNameLinesStayOut) {
  attach_log(kLogInfo);
  queue_changed_and_confirmed();
  poll();
  EXPECT_EQ(drained(*log, *sink), std::vector<std::string>{"call 7: confirmed"});
}

}  // namespace
}  // namespace tovrek::engine::testing
