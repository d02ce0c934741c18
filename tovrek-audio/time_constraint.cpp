#include "tovrek-audio/time_constraint.hpp"

#include <cstdint>

#include "tovrek-audio/platform/mach.hpp"

namespace tovrek::audio {

using namespace platform;

bool coreaudio_set_time_constraint() {
  mach_timebase_info_data_t timebase{};
  if (mach_timebase_info(&timebase) != KERN_SUCCESS || timebase.numer == 0 || timebase.denom == 0) return false;
  auto absolute = [&](uint64_t nanos) {
    unsigned __int128 v = static_cast<unsigned __int128>(nanos) * timebase.denom / timebase.numer;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  };
  thread_time_constraint_policy_data_t policy{absolute(20'000'000), absolute(6'000'000), absolute(16'000'000), 1};
  return thread_policy_set(pthread_mach_thread_np(pthread_self()), THREAD_TIME_CONSTRAINT_POLICY,
                           reinterpret_cast<thread_policy_t>(&policy),
                           THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
}

}  // namespace tovrek::audio
