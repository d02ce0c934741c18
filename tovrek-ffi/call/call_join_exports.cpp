// Two calls joined into a pair that tovrek_media_mix can mix sample for
// sample, and the pair dissolved again.
#include <cstdint>

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// Both handles are resolved in one entry of the stack, so the checks and the join see the same
// state. No time is passed, as nothing here reads one.
Result<void, ApiError> join_calls(TovrekHandle stack, TovrekHandle call, TovrekHandle other) {
  return enter_call_pair(stack, call, other, StackCall{},
                         [&](ApiStack& s, ua::CallHandle first, ua::CallHandle second,
                             const StackFrameContext&) -> Result<void, ApiError> {
                           // A conference member is driven by its conference: it takes no partner.
                           for (ua::CallHandle id : {first, second}) {
                             // Both calls are checked before the join is tried, so a refusal for
                             // the second leaves the first untouched.
                             if (local_conference_has_call(s.inner(), id))
                               return make_unexpected(ApiError(TovrekStatus::WrongState, "this call is already joined to another"));
                           }
                           // Other reasons against the pair are the engine's to find; its error is
                           // turned into a status.
                           auto joined = s.inner().stack.join(first, second);
                           if (!joined) return make_unexpected(engine_error_to_status(joined.error()));
                           return {};
                         });
}

// Takes one handle where joining takes two: the stack is left to find the partner.
Result<void, ApiError> leave_joined_call(TovrekHandle stack, TovrekHandle call) {
  return enter_call(stack, call, StackCall{},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext&) -> Result<void, ApiError> {
                      auto left = s.inner().stack.leave(id);
                      // A call the engine will not release from a pair is reported as an error,
                      // not passed over as done.
                      if (!left) return make_unexpected(engine_error_to_status(left.error()));
                      return {};
                    });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_join(TovrekHandle stack, TovrekHandle call, TovrekHandle other) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::join_calls(stack, call, other); });
}

// The call's handle is not taken from the table here; leaving ends the pair and nothing else in
// this layer.
extern "C" TOVREK_API TovrekStatus tovrek_call_leave(TovrekHandle stack, TovrekHandle call) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::leave_joined_call(stack, call); });
}
