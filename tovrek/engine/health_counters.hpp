#pragma once
// The stack's health counters, apart from the engine that keeps them so
// that what reads them needs nothing more.
#include <cstdint>

namespace tovrek::engine {

// What `tovrek_stack_counters` reports. All but active_calls only grow;
// every change saturates.
struct HealthCounters {
  uint64_t registrations_attempted = 0;
  uint64_t registrations_succeeded = 0;
  uint64_t registrations_failed_rejected = 0;
  uint64_t registrations_failed_bad_credentials = 0;
  uint64_t registrations_failed_unreachable = 0;
  uint64_t registrations_failed_redirected = 0;
  uint64_t calls_ended_local_hangup = 0;
  uint64_t calls_ended_remote_hangup = 0;
  uint64_t calls_ended_refused = 0;
  uint64_t calls_ended_cancelled = 0;
  uint64_t calls_ended_unreachable = 0;
  uint64_t calls_ended_fork_lost = 0;
  uint64_t calls_ended_abandoned = 0;
  uint64_t calls_ended_expired = 0;
  uint64_t media_gaps = 0;
  uint64_t jitter_buffer_events = 0;
  uint64_t stream_transport_wanted = 0;
  uint64_t active_calls = 0;
  bool operator==(const HealthCounters&) const = default;
};

}  // namespace tovrek::engine
