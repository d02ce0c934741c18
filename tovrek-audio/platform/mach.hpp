#pragma once
// Thread scheduling of the audio pump: the time base and the time-constraint policy.
#include <pthread.h>

#include <cstdint>

namespace tovrek::audio::platform {

using kern_return_t = int;
using mach_port_t = unsigned int;
using thread_act_t = mach_port_t;
using thread_policy_flavor_t = unsigned int;
using natural_t = unsigned int;
using integer_t = int;
using thread_policy_t = integer_t*;
using mach_msg_type_number_t = natural_t;
using boolean_t = int;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr thread_policy_flavor_t THREAD_TIME_CONSTRAINT_POLICY = 2;

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};
struct thread_time_constraint_policy_data_t {
  uint32_t period;
  uint32_t computation;
  uint32_t constraint;
  boolean_t preemptible;
};
inline constexpr mach_msg_type_number_t THREAD_TIME_CONSTRAINT_POLICY_COUNT =
    sizeof(thread_time_constraint_policy_data_t) / sizeof(integer_t);

kern_return_t mach_timebase_info(mach_timebase_info_data_t* info);
thread_act_t pthread_mach_thread_np(pthread_t thread);
kern_return_t thread_policy_set(thread_act_t thread, thread_policy_flavor_t flavor, thread_policy_t policy,
                                mach_msg_type_number_t count);

}  // namespace tovrek::audio::platform
