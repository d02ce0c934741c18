// tovrek_stack_poll_farewell: hands out the oldest RTCP goodbye of an ended
// call, one per call. Runs no timer and takes no clock reading.
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"

namespace tovrek::ffi {
namespace {

Result<void, ApiError> poll_farewell(TovrekHandle handle, TovrekHandle* out_call, TovrekMediaPacket* caller) {
  if (out_call == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_call is null"));
  // The buffers are checked as every media poll checks them.
  auto prepared = prepare_media_packet(caller);
  if (!prepared) return make_unexpected(std::move(prepared.error()));
  TovrekMediaPacket packet = *prepared;

  TovrekHandle call = TOVREK_HANDLE_NONE;
  auto done = enter_stack(api_stacks(), handle, StackCall{},
                          [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                            FarewellRing& ring = stack.inner().event_state.farewells;
                            const StackFarewell* oldest = ring.front();
                            if (oldest == nullptr) {
                              packet.len = 0;
                              packet.destination_len = 0;
                              packet.protocol = TOVREK_TRANSPORT_UDP;
                              packet.reserved = 0;
                              return {};
                            }
                            // One that cannot be written stays first in the ring, to be
                            // fetched again with room for it.
                            auto written =
                                write_media_packet(packet, oldest->destination, oldest->packet, oldest->protocol);
                            if (!written) return written;
                            call = oldest->call;
                            ring.pop();
                            return {};
                          });
  if (!done) return done;
  *out_call = call;
  return write_back_media_packet(caller, packet);
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_stack_poll_farewell(TovrekHandle stack, TovrekHandle* out_call,
                                                              TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_farewell(stack, out_call, packet); });
}
