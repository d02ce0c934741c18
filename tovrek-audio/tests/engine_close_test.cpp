// Closing: a thread stuck closing devices in the platform costs each wait at most the probe
// wait, and leaves the engine's list of closing threads once it has finished.
#include <chrono>

#include "engine_fixture.hpp"

namespace tovrek::audio {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class EngineClose : public EngineOnSimulator {};

TEST_F(EngineClose, AStuckCloseDoesNotHoldDeactivationPastTheProbeWait) {
  add_default_pair();
  // The generous probe wait: a short one lets a loaded machine fail the activation itself.
  // Each deactivation below then waits it out once, because the close stays stuck.
  make(true);
  ASSERT_TRUE(engine->activate());
  sim::hold_unit_call(sim::HeldUnitCall::Stop);
  engine->deactivate();  // the pump answers, then sticks closing its unit
  EXPECT_FALSE(engine->pump_running());
  ASSERT_EQ(engine->close_tokens().size(), 1u);
  EXPECT_FALSE(engine->close_tokens()[0]->done());

  // With no pump, deactivation only waits for the closing threads, at most the probe wait.
  auto start = Clock::now();
  engine->deactivate();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kGenerousWait.as_millis()));
  ASSERT_EQ(engine->close_tokens().size(), 1u);

  sim::release_unit_call(sim::HeldUnitCall::Stop);
  ASSERT_TRUE(engine->close_tokens()[0]->wait_for(kGenerousWait));
  engine->deactivate();
  EXPECT_TRUE(engine->close_tokens().empty());
}

TEST_F(EngineClose, ADetachClosesWithoutWaitingForTheDevices) {
  add_default_pair();
  make(false, kGenerousWait);
  ASSERT_TRUE(engine->attach(1, client_of(std::make_shared<ClientRecord>())));
  settle();
  sim::hold_unit_call(sim::HeldUnitCall::Stop);
  engine->detach(1);
  // Back from the detach while the close is still stuck in the platform.
  sim::wait_unit_call_blocked(sim::HeldUnitCall::Stop);
  EXPECT_FALSE(engine->pump_running());
  EXPECT_FALSE(engine->close_tokens().back()->done());
  sim::release_unit_call(sim::HeldUnitCall::Stop);
  ASSERT_TRUE(engine->close_tokens().back()->wait_for(kGenerousWait));
}

TEST_F(EngineClose, ClosingWithNoPumpDoesNothing) {
  add_default_pair();
  make(true);  // a short probe wait would let a loaded machine fail the activation itself
  ASSERT_TRUE(engine->activate());
  engine->deactivate();
  ASSERT_EQ(engine->close_tokens().size(), 1u);
  ASSERT_TRUE(engine->close_tokens()[0]->wait_for(kGenerousWait));
  engine->close_devices(kShortWait);
  EXPECT_EQ(engine->close_tokens().size(), 1u);  // not even the finished token is dropped
}

TEST_F(EngineClose, ClientsWaitThroughADeactivationForTheNextActivation) {
  add_default_pair();
  make(true);
  auto a = std::make_shared<ClientRecord>();
  engine->attach(1, client_of(a));
  ASSERT_TRUE(engine->activate());
  engine->deactivate();
  EXPECT_EQ(engine->pending_client_ids(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(engine->attached(), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(engine->activate());
  EXPECT_TRUE(engine->pending_client_ids().empty());
}

}  // namespace
}  // namespace tovrek::audio
