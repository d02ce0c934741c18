#pragma once
// The texts of the stack's refusals of a call on media it runs: a port
// outside the stack's RTP range, a STUN answer or TURN relay still
// outstanding for the socket, less SRTP than the account requires, and the
// agent's or media side's own refusals.
#include <cstdint>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/stack/calls_on_media.hpp"

namespace tovrek::ffi {

// The refusal of a call whose media is on `media_address`.
ApiError media_call_error(const stack::MediaCallRefusal& refusal, const SocketAddress& media_address);

}  // namespace tovrek::ffi
