// tovrek_stack_poll_farewell: hands out the oldest RTCP goodbye of an ended
// call, one per call. Runs no timer and takes no clock reading.
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"
#include "tovrek-ffi/stack/api_stack.hpp"

namespace tovrek::ffi {
namespace {

// Null data is reported as room for 0, whatever capacity says. The destination buffer is optional:
// null passes, but one that is given must hold a full address.
Result<void, ApiError> check_farewell_buffers(const TovrekMediaPacket& packet) {
  if (packet.data == nullptr || packet.capacity < TOVREK_MEDIA_PACKET_BYTES) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "a packet buffer is at least {} bytes and there is room for {}",
                                     TOVREK_MEDIA_PACKET_BYTES, packet.data == nullptr ? 0 : packet.capacity));
  }
  if (packet.destination != nullptr && packet.destination_capacity < TOVREK_ADDRESS_BYTES) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "an address buffer is at least {} bytes and there is room for {}",
                                     TOVREK_ADDRESS_BYTES, packet.destination_capacity));
  }
  return {};
}

// Fills a local copy of the packet and a local call handle inside the stack, and writes the
// caller's memory only after that has succeeded. A refused poll therefore leaves both outputs as
// they were.
Result<void, ApiError> poll_farewell(TovrekHandle handle, TovrekHandle* out_call, TovrekMediaPacket* caller) {
  if (out_call == nullptr) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "out_call is null"));
  auto read = read_versioned_media_packet(caller);
  if (!read) return make_unexpected(std::move(read.error()));
  TovrekMediaPacket packet = *read;
  // Comes before the ring is looked at, so a buffer that is too small is refused even when no
  // goodbye is waiting.
  if (auto checked = check_farewell_buffers(packet); !checked) return checked;

  // Stays as it is when the ring is empty, which is how the host learns that there was nothing to
  // fetch.
  TovrekHandle call = TOVREK_HANDLE_NONE;
  auto done = enter_stack(api_stacks(), handle, StackCall{},
                          [&](ApiStack& stack, const StackFrameContext&) -> Result<void, ApiError> {
                            FarewellRing& ring = stack.inner().event_state.farewells;
                            const StackFarewell* oldest = ring.front();
                            // An empty ring is a success and not an error. The packet's outputs
                            // are still set, so the write-back does not return lengths from an
                            // earlier poll.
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
                            // The handle is read before the pop, because oldest points at the
                            // ring's own entry and must not be used once that is gone.
                            call = oldest->call;
                            ring.pop();
                            return {};
                          });
  // The call handle goes out only past this test, so it is never set for a goodbye that is still
  // in the ring.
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
