#pragma once
// The frame every export runs in.
//
// run_export (any export but the plain lookups) contains every failure of its
// body and turns the body's result into the status and the thread's last
// error. Within it, enter_stack is the part of a stack-level export that
// reaches its stack: handle resolution with the re-entry check, the stack
// mutex by try-lock, the clock check (the first reading that passes it goes
// to the stack's first_reading), the body, the raise of the last reading,
// and after unlocking the refusal record and log delivery.
//
//   extern "C" TOVREK_API TovrekStatus tovrek_stack_something(TovrekHandle stack, uint64_t now_ms, int* out) {
//     return run_export([&]() -> Result<void, ApiError> {
//       if (out == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out is null"));
//       return enter_stack(stack_registry<ApiStack>(), stack, StackCall{.now_ms = now_ms},
//                          [&](ApiStack& s, const StackFrameContext& frame) -> Result<void, ApiError> { ... });
//     });
//   }
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/runtime/frame_list.hpp"
#include "tovrek-ffi/runtime/frame_stack.hpp"
#include "tovrek-ffi/runtime/handle.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/last_error.hpp"
#include "tovrek-ffi/runtime/panic.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// Last error and status of a finished body.
template <class T>
uint32_t finish_export(const Result<T, ApiError>& result) {
  if (result) [[likely]] {
    LastError::clear();
    return to_code(TovrekStatus::Ok);
  }
  LastError::set(result.error().message);
  return to_code(result.error().status);
}

// Runs `body` (() -> Result<T, ApiError>) under the failure catch: a failure
// becomes status 8 with panic_message's text, and nothing else of the frame
// runs after it.
template <class Body>
uint32_t run_export(Body&& body) noexcept {
  try {
    return finish_export(std::forward<Body>(body)());
  } catch (...) {
    try {
      LastError::set(panic_message(std::current_exception()));
    } catch (...) {
      LastError::clear();
    }
    return to_code(TovrekStatus::Panic);
  }
}

// The stack behind a handle, for a stack-level export: refused when this
// thread runs inside a frame of that stack.
template <class Stack>
Result<std::shared_ptr<Stack>, ApiError> resolve_stack_handle(HandleRegistry<Stack>& registry, TovrekHandle handle) {
  if (frame_active_on_thread(handle)) return make_unexpected(inside_stack_frame());
  return registry.lookup(handle);
}

// The stack's audio engine for an audio export (no frame check, no stack
// mutex); null in application mode. Stack::audio_engine() gives the shared
// reference.
template <class Stack>
auto resolve_audio_engine(HandleRegistry<Stack>& registry, TovrekHandle handle)
    -> Result<std::remove_cvref_t<decltype(std::declval<Stack&>().audio_engine())>, ApiError> {
  auto stack = registry.lookup(handle);
  if (!stack) return make_unexpected(std::move(stack.error()));
  return (*stack)->audio_engine();
}

// How a stack-level export uses its stack.
struct StackCall {
  // The host's clock reading, for exports that take now_ms.
  std::optional<uint64_t> now_ms;
  // False for the exports that record no refusal (poll, state text, counters);
  // their log records are still delivered.
  bool records_refusals = true;
  // The poll raises the last reading right after the clock check.
  bool raise_clock_before_body = false;
};

struct StackFrameContext {
  TovrekHandle handle = TOVREK_HANDLE_NONE;
  // The checked instant of now_ms, when the export takes one.
  std::optional<Instant> now;
};

inline ApiError stack_busy() {
  return ApiError(TovrekStatus::Busy, "this stack is in use by a call on another thread");
}

struct NothingAfterUnlock {
  template <class Stack, class R>
  void operator()(Stack&, const R&) const {}
};

// Resolves the stack, takes its mutex without waiting, checks the clock and
// runs `body(Stack&, const StackFrameContext&) -> Result<T, ApiError>` under
// the mutex. `after_unlock(Stack&, const Result&)` runs once the mutex is
// released, before the refusal record and the log delivery. The stack
// reference is released last; the stack is torn down there when it was the
// last holder.
template <class Stack, class Body, class AfterUnlock = NothingAfterUnlock>
auto enter_stack(HandleRegistry<Stack>& registry, TovrekHandle handle, const StackCall& call, Body&& body,
                 AfterUnlock&& after_unlock = {}) -> std::invoke_result_t<Body, Stack&, const StackFrameContext&> {
  using R = std::invoke_result_t<Body, Stack&, const StackFrameContext&>;
  static_assert(std::is_base_of_v<FrameStack, Stack>, "a stack runs the frame through FrameStack");

  auto resolved = resolve_stack_handle(registry, handle);
  if (!resolved) return make_unexpected(std::move(resolved.error()));
  std::shared_ptr<Stack> stack = std::move(*resolved);

  auto guard = stack->stack_mutex().try_lock();
  if (!guard) return make_unexpected(stack_busy());

  StackClock& clock = stack->clock();
  StackFrameContext frame{handle, std::nullopt};
  R result = [&]() -> R {
    if (call.now_ms) {
      auto now = check_now_ms(clock, *call.now_ms);
      if (!now) return make_unexpected(std::move(now.error()));
      if (!clock.read) {
        clock.read = true;
        stack->first_reading(*now);
      }
      if (call.raise_clock_before_body) clock.raise(*call.now_ms);
      frame.now = *now;
    }
    return std::forward<Body>(body)(*stack, static_cast<const StackFrameContext&>(frame));
  }();
  if (result && call.now_ms) clock.raise(*call.now_ms);
  uint64_t last_reading = clock.last_reading;
  Instant instant = clock.log_instant();
  guard->unlock();

  std::forward<AfterUnlock>(after_unlock)(*stack, static_cast<const R&>(result));
  const ApiError* refusal = (!result && call.records_refusals) ? &result.error() : nullptr;
  record_refusal(*stack, refusal, last_reading, instant);
  return result;
}

// Call-media exports refuse any nesting: called from inside a media frame,
// their own frame could wait on the one that waits on them.
inline ApiError inside_media_frame() {
  return ApiError(TovrekStatus::Busy,
                  "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and "
                  "a media entry point called from there could wait on a frame that is waiting on this one; call it "
                  "once the frame has returned");
}

// The item behind a call-media handle, refused while this thread runs inside
// any frame. The export then keeps a FrameList::Entry with the call's stack
// handle while it works on the media.
template <class Media>
Result<std::shared_ptr<Media>, ApiError> resolve_call_media(HandleRegistry<Media>& registry, TovrekHandle handle) {
  if (!FrameList::empty()) return make_unexpected(inside_media_frame());
  return registry.lookup(handle);
}

}  // namespace tovrek::ffi
