#include "tovrek-ffi/runtime/media_packet.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {

static_assert(sizeof(TovrekMediaPacket) == 64);
static_assert(offsetof(TovrekMediaPacket, destination) == 32);
static_assert(offsetof(TovrekMediaPacket, protocol) == 56);
static_assert(offsetof(TovrekMediaPacket, reserved) == 60);

Result<TovrekMediaPacket, ApiError> read_versioned_media_packet(const TovrekMediaPacket* caller) {
  return read_versioned(versioned::kMediaPacket, caller);
}

Result<void, ApiError> write_back_media_packet(TovrekMediaPacket* caller, TovrekMediaPacket& copy) {
  return write_back_versioned(versioned::kMediaPacket, caller, copy);
}

Result<void, ApiError> write_media_packet(TovrekMediaPacket& copy, const SocketAddress& destination, ByteSpan bytes,
                                          uint32_t protocol) {
  // A null buffer has no room, whatever capacity it claims.
  size_t room = copy.data == nullptr ? 0 : copy.capacity;
  if (bytes.size() > room) {
    return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                     "a datagram of {} bytes is waiting and the packet buffer has room for {}",
                                     bytes.size(), room));
  }
  std::string address;
  if (copy.destination != nullptr) {
    address = to_string(destination);
    // Address buffers hold TOVREK_ADDRESS_BYTES; the text must fit with its
    // NUL in that and in the buffer the caller gave.
    if (address.size() >= TOVREK_ADDRESS_BYTES || address.size() >= copy.destination_capacity) {
      return make_unexpected(
          api_error(TovrekStatus::BufferTooSmall, "the destination prints as {} bytes", address.size()));
    }
  }
  if (!bytes.empty()) std::memcpy(copy.data, bytes.data(), bytes.size());
  copy.len = bytes.size();
  copy.protocol = protocol;
  copy.reserved = 0;
  if (copy.destination != nullptr) {
    std::memcpy(copy.destination, address.data(), address.size());
    copy.destination[address.size()] = '\0';
    copy.destination_len = address.size();
  }
  return {};
}

}  // namespace tovrek::ffi
