// RTP port pairs from the stack's range, and the address a socket should be
// advertised at.
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/text_out.hpp"
#include "tovrek/engine/advertised_address.hpp"

namespace tovrek::ffi {
namespace {

// The output pointer is checked before the stack is entered. Otherwise a port could be reserved
// that the host never learns of and so could not release.
Result<void, ApiError> reserve_port_body(TovrekHandle handle, uint32_t* out_port) {
  if (out_port == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_port is null"));
  return enter_stack(api_stacks(), handle, StackCall{},
                     [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                       auto port = stack.inner().stack.reserve_rtp_port();
                       if (!port) {
                         // A stack with no port range gets WrongState, since asking again does not
                         // help. Any other failure is reported as Exhausted.
                         TovrekStatus status = port.error().kind == engine::RtpPortReserveError::Kind::NoRange
                                                   ? TovrekStatus::WrongState
                                                   : TovrekStatus::Exhausted;
                         return make_unexpected(ApiError(status, engine::to_string(port.error())));
                       }
                       *out_port = *port;
                       return {};
                     });
}

// A port this stack does not hold as reserved is refused and not ignored, so a host that mixes up
// its ports or stacks is told.
Result<void, ApiError> release_port_body(TovrekHandle handle, uint32_t port) {
  return enter_stack(api_stacks(), handle, StackCall{},
                     [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                       if (!stack.inner().stack.release_rtp_port(port)) {
                         return make_unexpected(
                             api_error(TovrekStatus::InvalidArgument, "port {} is not one this stack has reserved", port));
                       }
                       return {};
                     });
}

// Needs no stack handle: the answer is worked out from the two addresses alone. `bound` is read
// first, so it is the one reported when both are bad.
Result<void, ApiError> advertised_address_body(const char* bound, size_t bound_len, const char* peer, size_t peer_len,
                                          char* buffer, size_t capacity, size_t* out_len) {
  auto own = read_address_argument(bound, bound_len, "bound");
  if (!own) return make_unexpected(std::move(own.error()));
  auto far = read_address_argument(peer, peer_len, "peer");
  if (!far) return make_unexpected(std::move(far.error()));
  auto chosen = engine::advertised_address_for(*own, *far);
  if (!chosen) {
    // A loopback refusal gets its own status so the host can tell it from the rest, which all come
    // out as TransportDown.
    TovrekStatus status = chosen.error().kind == engine::AdvertiseError::Kind::Loopback
                              ? TovrekStatus::UnreachableAddress
                              : TovrekStatus::TransportDown;
    return make_unexpected(ApiError(status, engine::to_string(chosen.error())));
  }
  // The result of the copy is returned as it is, so how a short buffer is reported is decided in
  // copy_text_out.
  return copy_text_out(to_string(*chosen), buffer, capacity, out_len);
}

}  // namespace
}  // namespace tovrek::ffi

// The port written here is the value to hand to tovrek_stack_rtp_port_release, with the same stack
// handle.
extern "C" TOVREK_API TovrekStatus tovrek_stack_rtp_port_reserve(TovrekHandle stack, uint32_t* out_port) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::reserve_port_body(stack, out_port); });
}

extern "C" TOVREK_API TovrekStatus tovrek_stack_rtp_port_release(TovrekHandle stack, uint32_t port) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::release_port_body(stack, port); });
}

// The text goes to the caller's `buffer` of `capacity` bytes, and its length is reported through
// `out_len`.
extern "C" TOVREK_API TovrekStatus tovrek_advertised_address(const char* bound, size_t bound_len, const char* peer,
                                                             size_t peer_len, char* buffer, size_t capacity,
                                                             size_t* out_len) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::advertised_address_body(bound, bound_len, peer, peer_len, buffer, capacity, out_len); });
}
