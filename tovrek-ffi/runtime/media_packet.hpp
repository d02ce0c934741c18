#pragma once
// The caller's buffers for one outgoing datagram (TovrekMediaPacket): read
// size-first, filled, then written back.
#include <cstdint>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

Result<TovrekMediaPacket, ApiError> read_versioned_media_packet(const TovrekMediaPacket* caller);
Result<void, ApiError> write_back_media_packet(TovrekMediaPacket* caller, TovrekMediaPacket& copy);

// Copies the datagram into the copy's `data` and, when a destination buffer
// is given, its address as "host:port" and a NUL; sets the lengths and the
// protocol. Nothing is written unless all of it fits.
Result<void, ApiError> write_media_packet(TovrekMediaPacket& copy, const SocketAddress& destination, ByteSpan bytes,
                                          uint32_t protocol);

}  // namespace tovrek::ffi
