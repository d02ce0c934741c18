/*
 * Checks and fills the struct through which a caller receives one media datagram.
 * prepare_media_packet validates a copy of it and resets the outputs; fill_media_packet takes such
 * a copy and passes it on with the datagram's payload, destination and transport.
 */
#include "tovrek-ffi/runtime/media_outputs.hpp"

#include "tovrek-ffi/runtime/media_packet.hpp"

namespace tovrek::ffi {

Result<TovrekMediaPacket, ApiError> prepare_media_packet(const TovrekMediaPacket* caller) {
  auto copy = read_versioned_media_packet(caller);
  if (!copy) [[unlikely]] return make_unexpected(std::move(copy.error()));
  // With no datagram to write these values stand, so the packet reads as empty.
  copy->len = 0;
  copy->destination_len = 0;
  copy->protocol = TOVREK_TRANSPORT_UDP;
  if (copy->data == nullptr || copy->capacity < TOVREK_MEDIA_PACKET_BYTES) [[unlikely]] {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "a packet buffer is at least {} bytes and there is room for {}",
                                     TOVREK_MEDIA_PACKET_BYTES, copy->capacity));
  }
  // The address buffer is optional: a null destination skips this check whatever its capacity
  // says.
  if (copy->destination != nullptr && copy->destination_capacity < TOVREK_ADDRESS_BYTES) [[unlikely]] {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "an address buffer is at least {} bytes and there is room for {}",
                                     TOVREK_ADDRESS_BYTES, copy->destination_capacity));
  }
  return copy;
}

Result<void, ApiError> fill_media_packet(TovrekMediaPacket& copy, const std::optional<audio::SessionPacket>& datagram) {
  // Having no datagram is a success, and the copy stays as it was.
  if (!datagram) return {};
  // The session's transports count from 0 (UDP); the ABI's from 1.
  return write_media_packet(copy, datagram->destination, datagram->payload,
                            static_cast<uint32_t>(datagram->transport) + TOVREK_TRANSPORT_UDP);
}

}  // namespace tovrek::ffi
