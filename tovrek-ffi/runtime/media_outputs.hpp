#pragma once
// The caller's packet structs of the media exports that hand out a datagram:
// read and checked before any frame runs, filled in a local copy while the
// session is held (the bytes live in the session until its next operation),
// written back only on success.
#include <optional>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

// The local copy, emptied, once its buffers are big enough for any datagram.
Result<TovrekMediaPacket, ApiError> prepare_media_packet(const TovrekMediaPacket* caller);

// Copies the datagram, if there is one, into the copy's buffers.
Result<void, ApiError> fill_media_packet(TovrekMediaPacket& copy, const std::optional<audio::SessionPacket>& datagram);

}  // namespace tovrek::ffi
