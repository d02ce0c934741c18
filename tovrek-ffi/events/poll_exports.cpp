// tovrek_stack_poll: the step under the stack mutex, then the delivery of
// the parked events with no lock held, then the log lines.
#include <limits>
#include <vector>

#include "tovrek-ffi/events/poll_step.hpp"
#include "tovrek-ffi/events/unheard_requests.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/handle/stack_state_text.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

constexpr VersionedStruct kPollResultShape{"tovrek_poll_result", 48, 48};
constexpr uint64_t kSnapshotAgeMs = 1000;

// The text is rebuilt when there is none yet or when the kept one is at least 1000 ms old by the
// clock's last reading: taken at 5000, it stands at 5999 and is replaced at 6000. A reading at or
// before taken_at counts as age 0, so the unsigned subtraction cannot wrap.
void refresh_snapshot(TovrekHandle handle, ApiStack& stack) {
  std::lock_guard lock(stack.diagnostics_mutex());
  StateTextSnapshot& snapshot = stack.snapshot();
  uint64_t last = stack.clock().last_reading;
  uint64_t age = last > snapshot.taken_at ? last - snapshot.taken_at : 0;
  if (snapshot.text && age < kSnapshotAgeMs) return;
  snapshot = StateTextSnapshot{last, stack_state_text_body(stack.last_errors(), handle, stack)};
}

// Comparing a with the maximum less b keeps the test itself from overflowing; the drop counter
// then sticks at the top instead of wrapping to a small number.
uint64_t poll_saturating_sum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A null out is allowed and loses the figures alone, for events are still delivered. The size is
// checked before the stack is entered, so a struct of a wrong size costs no events.
Result<void, ApiError> poll_stack(TovrekHandle handle, uint64_t now_ms, TovrekPollResult* out) {
  if (out != nullptr) {
    if (auto size = kPollResultShape.checked_size(out); !size) return make_unexpected(std::move(size.error()));
  }
  TovrekPollResult result{};
  TovrekEventCallback callback = nullptr;
  void* user_data = nullptr;
  bool delivers = false;
  StackCall call{.now_ms = now_ms, .records_refusals = false, .raise_clock_before_body = true};
  auto done = enter_stack(
      api_stacks(), handle, call,
      [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
        stack.clock_cell().write(now_ms, monotonic_now());
        std::vector<OutboxEntry> entries;
        run_poll_step(result, frame.handle, stack, *frame.now, entries);
        if (!entries.empty()) refresh_snapshot(frame.handle, stack);
        // Parking leaves in entries the ones it dropped, which are counted and then refused below.
        EventOutbox::Parked parked = stack.outbox().park(entries);
        StackInner& s = stack.inner();
        s.events_dropped = poll_saturating_sum(s.events_dropped, parked.dropped);
        // The refusals' responses run on timers the step's deadline missed.
        if (refuse_unheard_requests(s, entries, *frame.now)) {
          result.has_deadline = 1;
          result.next_poll_in_ms = 0;
        }
        entries.clear();
        // The callback is copied here because the settings belong to the inner state, which may be
        // touched under the mutex alone, and delivery comes after its release.
        if (parked.delivery_role) {
          delivers = true;
          callback = s.settings.event_callback;
          user_data = s.settings.event_user_data;
        }
        return {};
      },
      [&](ApiStack& stack, const Result<void, ApiError>&) {
        if (!delivers) return;
        EventOutbox::Delivered delivered = stack.outbox().deliver(callback, user_data);
        result.events_delivered = delivered.delivered;
        // Events still held make the next poll due at once, overriding the deadline the step
        // worked out.
        if (delivered.still_held > 0) {
          result.has_deadline = 1;
          result.next_poll_in_ms = 0;
        }
      });
  if (!done) return done;
  if (out != nullptr) return write_back_versioned(kPollResultShape, out, result);
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_poll(TovrekHandle stack, uint64_t now_ms, TovrekPollResult* out_result) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_stack(stack, now_ms, out_result); });
}
