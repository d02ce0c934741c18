// Scheduling and time of the simulated system: the time base and time-constraint policy
// (accepted and recorded, or refused as a test asks), and the clock of the bounded waits.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tovrek-audio/platform/host_clock.hpp"
#include "tovrek-audio/platform/mach.hpp"
#include "tovrek-audio/platform/system_state.hpp"

namespace tovrek::audio::platform {

using namespace detail;

namespace {
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtual_nanos{0};
}  // namespace

Instant host_now() {
  if (g_virtual.load()) {
    uint64_t ns = g_virtual_nanos.load();
    return Instant::from_parts(ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000));
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  uint64_t n = static_cast<uint64_t>(ns.count());
  return Instant::from_parts(n / 1'000'000'000, static_cast<uint32_t>(n % 1'000'000'000));
}

void host_sleep(Duration d) {
  if (g_virtual.load()) {
    g_virtual_nanos.fetch_add(d.as_nanos());
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.as_nanos()));
}

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  System& s = system();
  std::lock_guard lk(s.m);
  if (s.timebase_result != KERN_SUCCESS) return s.timebase_result;
  *info = s.timebase;
  return KERN_SUCCESS;
}

thread_act_t pthread_mach_thread_np(pthread_t thread) {
  // Any stable non-zero port name serves: the simulated policy applies to nothing.
  return static_cast<thread_act_t>(std::hash<pthread_t>{}(thread) | 1);
}

kern_return_t thread_policy_set(thread_act_t, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count) {
  if (policy == nullptr) return KERN_INVALID_ARGUMENT;
  System& s = system();
  std::lock_guard lk(s.m);
  if (s.policy_result != KERN_SUCCESS) return s.policy_result;
  if (flavor != THREAD_TIME_CONSTRAINT_POLICY || count != THREAD_TIME_CONSTRAINT_POLICY_COUNT)
    return KERN_INVALID_ARGUMENT;
  sim::PolicyCall call{flavor, count, {}};
  std::memcpy(&call.policy, policy, sizeof call.policy);
  s.last_policy = call;
  return KERN_SUCCESS;
}

namespace sim {

void use_virtual_clock(bool on) { g_virtual.store(on); }

void set_timebase(uint32_t numer, uint32_t denom) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.timebase = {numer, denom};
}

void fail_timebase(kern_return_t result) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.timebase_result = result;
}

void fail_thread_policy(kern_return_t result) {
  System& s = system();
  std::lock_guard lk(s.m);
  s.policy_result = result;
}

std::optional<PolicyCall> last_thread_policy() {
  System& s = system();
  std::lock_guard lk(s.m);
  return s.last_policy;
}

}  // namespace sim
}  // namespace tovrek::audio::platform
