#pragma once
// The frame of the call exports: the stack frame with the call handles
// looked up in the stack's calls table, the slot of a new call's handle taken
// before the call exists, the TURN clients a call operation left over handed
// back to the stack, and outputs written only once the stack is released.
//
//   return run_export([&]() -> Result<void, ApiError> {
//     if (out_call == nullptr) return make_unexpected(null_call_output("out_call"));
//     ... arguments that need no stack ...
//     return write_call_output(out_call, enter_call(stack, call, StackCall{.now_ms = now_ms},
//         [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
//           ...
//         }));
//   });
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ffi {

inline constexpr std::string_view kNoRoomForCall = "no room for another call on this stack";

// "{name} is null", for an output pointer of a call export.
ApiError null_call_output(std::string_view name);

// The call behind a handle of the stack's calls table.
Result<ua::CallHandle, ApiError> lookup_call(const StackInner& inner, TovrekHandle call);

// Runs `body(ApiStack&, ua::CallHandle, const StackFrameContext&)` under the
// stack mutex once the call handle resolved; a handle refusal is recorded
// like any other refusal after the stack.
template <class Body, class AfterUnlock = NothingAfterUnlock>
auto enter_call(TovrekHandle stack, TovrekHandle call, const StackCall& options, Body&& body,
                AfterUnlock&& after_unlock = {}) {
  return enter_stack(
      api_stacks(), stack, options,
      [&](ApiStack& s, const StackFrameContext& frame)
          -> std::invoke_result_t<Body, ApiStack&, ua::CallHandle, const StackFrameContext&> {
        auto id = lookup_call(s.inner(), call);
        if (!id) return make_unexpected(std::move(id.error()));
        return std::forward<Body>(body)(s, *id, frame);
      },
      std::forward<AfterUnlock>(after_unlock));
}

// The same with two call handles, looked up in argument order.
template <class Body>
auto enter_call_pair(TovrekHandle stack, TovrekHandle call, TovrekHandle other, const StackCall& options, Body&& body) {
  return enter_call(stack, call, options,
                    [&](ApiStack& s, ua::CallHandle first, const StackFrameContext& frame)
                        -> std::invoke_result_t<Body, ApiStack&, ua::CallHandle, ua::CallHandle,
                                                const StackFrameContext&> {
                      auto second = lookup_call(s.inner(), other);
                      if (!second) return make_unexpected(std::move(second.error()));
                      return std::forward<Body>(body)(s, first, *second, frame);
                    });
}

// The handle of the call `create` (() -> Result<ua::CallHandle, ApiError>)
// makes. The slot is taken first, so a full table refuses with status 7
// before anything is created or sent; a refused `create` gives it back.
template <class Create>
Result<TovrekHandle, ApiError> mint_call_handle(StackInner& inner, Create&& create) {
  return mint_reserved(inner.calls, kNoRoomForCall, std::forward<Create>(create));
}

// After a call operation with a media address, whether it succeeded or not:
// each TURN client it did not keep goes back to the stack's relays, and the
// requests they queued are routed for the next poll. Without a NAT or TURN
// side the clients are dropped.
void adopt_call_relays(StackInner& inner, Instant now);

// Keeps who a new call is between, when the agent can tell, for the
// identity exports and the call's events; replaces an earlier record.
void remember_call_identity(StackInner& inner, ua::CallHandle call);

// Writes a call export's output once the frame has released the stack:
// only on success, and nothing else is touched on a refusal.
template <class T>
Result<void, ApiError> write_call_output(T* out, Result<T, ApiError> outcome) {
  if (!outcome) return make_unexpected(std::move(outcome.error()));
  *out = std::move(*outcome);
  return {};
}

}  // namespace tovrek::ffi
