#pragma once
// Whether a media socket the host bound can carry a call now: a port of the
// stack's RTP range, no STUN answer or TURN relay still outstanding for it;
// and what the call takes from it (its public address, its relay).
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

struct StackInner;

struct MediaSocketState {
  // Learned by STUN for this socket.
  std::optional<SocketAddress> public_address;
  // The stack holds an allocated TURN relay for this socket, which the call
  // takes over (take_socket_relay).
  bool relay = false;
};

// A port the stack's RTP range hands out (any port without a range).
Result<void, ApiError> check_rtp_range_port(const StackInner& inner, uint16_t port);

Result<MediaSocketState, ApiError> check_media_socket(const StackInner& inner, const SocketAddress& media_address);

}  // namespace tovrek::ffi
