/*
 * Resolves call handles through the stack's calls table and does the small steps on the stack that
 * call exports share.
 */
#include "tovrek-ffi/call/call_frame.hpp"

#include <memory>


namespace tovrek::ffi {

ApiError null_call_output(std::string_view name) { return api_error(TovrekStatus::InvalidArgument, "{} is null", name); }

Result<ua::CallHandle, ApiError> lookup_call(const StackInner& inner, TovrekHandle call) {
  auto id = inner.calls.lookup(call);
  if (!id) return make_unexpected(std::move(id.error()));
  return ua::CallHandle{*id};
}

void adopt_call_relays(StackInner& inner, Instant now) { inner.stack.adopt_call_relays(now); }

void remember_call_identity(StackInner& inner, ua::CallHandle call) {
  // With no identity to tell, an earlier record stays. A new one replaces the shared pointer, so
  // holders of the old record keep it unchanged.
  if (auto identity = inner.stack.call_identity(call))
    inner.event_state.call_identities[call] = std::make_shared<const ua::CallIdentity>(std::move(*identity));
}

}  // namespace tovrek::ffi
