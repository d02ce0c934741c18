#include "tovrek-ffi/media/media_frame.hpp"

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

ApiError media_ended() {
  return ApiError(TovrekStatus::WrongState,
                  "this call's media has ended: the call is over or its stack was destroyed, and all that is left to "
                  "do with the handle is release it");
}

ApiError call_has_no_media() {
  return ApiError(TovrekStatus::WrongState,
                  "this call has no media: it was not placed or answered with a media address of its own, or its "
                  "negotiation has not settled yet");
}

ApiError media_reentered() {
  return ApiError(TovrekStatus::Busy, "this thread is already inside this call's media, further down its own call stack");
}

ApiError now_ms_beyond_clock(uint64_t now_ms) {
  return api_error(TovrekStatus::InvalidArgument, "now_ms is {}, which is further ahead than a clock reaches", now_ms);
}

Result<ua::CallHandle, ApiError> resolve_media_call(const StackInner& inner, TovrekHandle call) {
  auto id = lookup_call(inner, call);
  if (!id) return make_unexpected(std::move(id.error()));
  if (!inner.stack.runs_media(*id)) {
    return make_unexpected(ApiError(TovrekStatus::WrongState,
                                    "this call's media is not this stack's: it was not placed or answered with a "
                                    "media address of its own"));
  }
  return *id;
}

}  // namespace tovrek::ffi
