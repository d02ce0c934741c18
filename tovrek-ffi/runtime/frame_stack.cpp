/*
 * Finishes an export on its stack: a refusal is put in the ring and perhaps logged, then queued
 * log records go to the sink.
 */
#include "tovrek-ffi/runtime/frame_stack.hpp"

#include <fmt/format.h>

namespace tovrek::ffi {

void record_refusal(FrameStack& stack, const ApiError* refusal, uint64_t last_reading, Instant instant) {
  if (refusal != nullptr) {
    {
      // This scope frees the mutex before deliver runs the sink.
      std::lock_guard lock(stack.diagnostics_mutex());
      stack.last_errors().push(RefusalEntry{last_reading, to_code(refusal->status), refusal->message});
    }
    if (stack.log().level_enabled(kLogDebug)) {
      stack.log().queue_line(instant, kLogDebug, "api",
                             fmt::format("refused, {}: {}", variant_name(refusal->status), refusal->message));
    }
  }
  stack.log().deliver();
}

}  // namespace tovrek::ffi
