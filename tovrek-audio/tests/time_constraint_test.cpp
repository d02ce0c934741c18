#include <gtest/gtest.h>

#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;

class TimeConstraint : public testing::SimulatedSystem {};

TEST_F(TimeConstraint, HookAppliesTheAudioPolicyInTimeBaseUnits) {
  auto hook = CoreAudioBackend::create()->time_constraint_hook();
  ASSERT_TRUE(hook);
  EXPECT_TRUE((*hook)());
  auto call = sim::last_thread_policy();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->flavor, THREAD_TIME_CONSTRAINT_POLICY);
  EXPECT_EQ(call->count, 4u);
  EXPECT_EQ(call->policy.period, 20'000'000u);
  EXPECT_EQ(call->policy.computation, 6'000'000u);
  EXPECT_EQ(call->policy.constraint, 16'000'000u);
  EXPECT_EQ(call->policy.preemptible, 1);

  sim::set_timebase(125, 3);  // 41.67 ns per unit
  EXPECT_TRUE((*hook)());
  EXPECT_EQ(sim::last_thread_policy()->policy.period, 480'000u);
  EXPECT_EQ(sim::last_thread_policy()->policy.computation, 144'000u);
  EXPECT_EQ(sim::last_thread_policy()->policy.constraint, 384'000u);

  sim::set_timebase(1, 1000);  // saturates
  EXPECT_TRUE((*hook)());
  EXPECT_EQ(sim::last_thread_policy()->policy.period, 4294967295u);
}

TEST_F(TimeConstraint, RefusalsOfTheTimeBaseOrThePolicyAnswerFalse) {
  auto backend = CoreAudioBackend::create();
  auto hook = backend->time_constraint_hook();
  EXPECT_NE(hook, backend->time_constraint_hook()) << "a new callable each time";
  sim::fail_timebase(KERN_FAILURE);
  EXPECT_FALSE((*hook)());
  sim::reset();
  sim::set_timebase(0, 1);
  EXPECT_FALSE((*hook)());
  sim::set_timebase(1, 0);
  EXPECT_FALSE((*hook)());
  sim::reset();
  sim::fail_thread_policy(KERN_INVALID_ARGUMENT);
  EXPECT_FALSE((*hook)());
  EXPECT_FALSE(sim::last_thread_policy());
}

TEST_F(TimeConstraint, BackendCapabilities) {
  auto backend = CoreAudioBackend::create();
  EXPECT_TRUE(backend->pairs_microphone_and_speaker());
  for (auto role : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer})
    EXPECT_TRUE(backend->takes_explicit_device(role));
}

}  // namespace
}  // namespace tovrek::audio
