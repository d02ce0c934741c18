#include "tovrek-ffi/call/media_socket.hpp"

#include "tovrek-ffi/stack/api_stack.hpp"
#include "tovrek-ffi/stack/stack_nat.hpp"

namespace tovrek::ffi {

Result<void, ApiError> check_rtp_range_port(const StackInner& inner, uint16_t port) {
  if (const auto range = inner.core.rtp_port_range(); range && !range->holds_pair_at(port)) {
    return make_unexpected(api_error(
        TovrekStatus::InvalidArgument,
        "the media address's port is {}, and this stack's RTP range {}..{} hands out only even ports with the odd port "
        "above them inside it; tovrek_stack_rtp_port_reserve gives one",
        port, range->first(), range->last()));
  }
  return {};
}

Result<MediaSocketState, ApiError> check_media_socket(const StackInner& inner, const SocketAddress& media_address) {
  if (auto in_range = check_rtp_range_port(inner, media_address.port()); !in_range)
    return make_unexpected(std::move(in_range.error()));
  MediaSocketState out;
  const SocketNatStatus status = socket_nat_status(inner, media_address);
  if (status.mapping == SocketNatStatus::Mapping::Pending) {
    return make_unexpected(api_error(TovrekStatus::WrongState,
                                     "the STUN server has not answered for {} yet: wait for TOVREK_EVENT_KIND_NAT_MAPPING "
                                     "about it, which arrives within five and a half seconds either way",
                                     media_address));
  }
  if (status.mapping == SocketNatStatus::Mapping::Mapped) out.public_address = status.mapped;
  const stack::Stack::MediaRelay relay = inner.core.media_relay(media_address);
  if (relay == stack::Stack::MediaRelay::NoServer) return out;
  if (relay == stack::Stack::MediaRelay::StreamOpening) {
    return make_unexpected(api_error(
        TovrekStatus::WrongState,
        "the connection to the TURN server for {} is not open yet: open the one TOVREK_EVENT_KIND_TURN_STREAM asked for "
        "and say so with tovrek_stack_turn_connected, or tovrek_stack_turn_closed if it cannot be",
        media_address));
  }
  if (relay == stack::Stack::MediaRelay::AllocationPending) {
    return make_unexpected(api_error(
        TovrekStatus::WrongState,
        "the TURN server has not answered for {} yet: wait for TOVREK_EVENT_KIND_NAT_RELAY about it", media_address));
  }
  out.relay = relay == stack::Stack::MediaRelay::Relayed;
  return out;
}

}  // namespace tovrek::ffi
