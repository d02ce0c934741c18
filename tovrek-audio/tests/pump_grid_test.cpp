#include <gtest/gtest.h>

#include <thread>

#include "engine_fakes.hpp"
#include "tovrek-audio/platform/host_clock.hpp"
#include "tovrek-audio/platform/simulator.hpp"
#include "tovrek-audio/pump.hpp"

namespace tovrek::audio {
namespace {

namespace sim = platform::sim;
using testing::client_of;
using testing::ClientRecord;
using testing::RecordingSink;
using testing::SinkRecord;

// The pump thread on the simulator's virtual clock: time moves only when the pump sleeps
// (or a client sleeps inside a step), so the grid is exact and the test takes no real time.
class PumpGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    sim::use_virtual_clock(true);
  }
  void TearDown() override { sim::reset(); }

  // Runs the pump on its own thread until `a` has seen `captures` captures, then shuts it down.
  std::optional<PumpAnswer> run_until(const std::shared_ptr<ClientRecord>& a, size_t captures,
                                      std::shared_ptr<const TimeConstraintHook> hook = nullptr) {
    auto [tx, rx] = CommandChannel::make();
    auto [reply_tx, reply_rx] = ReplyChannel::make();
    auto token = std::make_shared<CloseToken>();
    auto pump = std::make_unique<Pump>(std::move(rx), std::make_shared<PumpShared>(),
                                       std::make_unique<RecordingSink>(std::make_shared<SinkRecord>()),
                                       [] { return platform::host_now(); }, std::move(hook), 48000);
    tx.send(PumpCommand{PumpCommand::Attach{1, client_of(a), make_gain_meter(100), make_gain_meter(100)}});
    std::thread t([&pump, reply = std::move(reply_tx), token]() mutable { pump->run(std::move(reply), token); });
    while (a->with([&] { return a->captures.size(); }) < captures) std::this_thread::yield();
    tx.send(PumpCommand{PumpCommand::Shutdown{}});
    std::optional<PumpAnswer> answer;
    EXPECT_EQ(reply_rx.wait_for(Duration::from_secs(10), answer), WaitStatus::Value);
    t.join();
    EXPECT_TRUE(token->done());
    return answer;
  }
};

TEST_F(PumpGrid, StepsRunOnAnExactTwentyMillisecondGrid) {
  auto a = std::make_shared<ClientRecord>();
  a->rate = 48000;
  a->frame = 960;
  Instant start = platform::host_now();
  auto answer = run_until(a, 12);
  auto times = a->with([&] { return a->capture_times; });
  ASSERT_GE(times.size(), 12u);
  EXPECT_EQ(times[0], start);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], Duration::from_millis(20)) << i;
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->clients.size(), 1u);
  EXPECT_EQ(answer->clients[0].first, 1u);
}

TEST_F(PumpGrid, AnOverrunMovesTheGridToTheLateTicksEnd) {
  auto a = std::make_shared<ClientRecord>();
  a->rate = 48000;
  a->frame = 960;
  int steps = 0;
  // One playback request per step (no speaker); the fifth step takes 25 ms.
  a->on_playback = [&steps] {
    if (++steps == 5) platform::host_sleep(Duration::from_millis(25));
  };
  Instant start = platform::host_now();
  run_until(a, 10);
  auto times = a->with([&] { return a->capture_times; });
  ASSERT_GE(times.size(), 10u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(times[i], start + Duration::from_millis(20 * i)) << i;
  // The late step ended at 80 + 25 ms: the next starts at once, and the grid follows from there.
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(times[i], start + Duration::from_millis(105 + 20 * (i - 5))) << i;
}

TEST_F(PumpGrid, TheTimeConstraintHookIsCalledOnceAndItsRefusalIgnored) {
  auto a = std::make_shared<ClientRecord>();
  a->rate = 48000;
  a->frame = 960;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto hook = std::make_shared<const TimeConstraintHook>([calls] {
    ++*calls;
    return false;
  });
  run_until(a, 3, hook);
  EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace tovrek::audio
