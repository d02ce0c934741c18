#pragma once
// The frame of the exports that name a media socket (`local`): the address
// read before the stack is looked up, then `body(stack::Stack&, socket,
// now)` under the stack mutex.
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/frame.hpp"

namespace tovrek::ffi {

template <class Body>
Result<void, ApiError> local_socket_export(TovrekHandle handle, const char* local, size_t local_len, uint64_t now_ms,
                                           Body body) {
  auto socket = read_address_argument(local, local_len, "local");
  if (!socket) return make_unexpected(std::move(socket.error()));
  return enter_stack(api_stacks(), handle, StackCall{.now_ms = now_ms},
                     [&](ApiStack& stack, const StackFrameContext& frame) -> Result<void, ApiError> {
                       return body(stack.inner().stack, *socket, *frame.now);
                     });
}

}  // namespace tovrek::ffi
