// RTP port pairs the host reserves from the stack's range for sockets of
// its own.
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Result<uint16_t, engine::RtpPortReserveError> Stack::reserve_rtp_port() { return engine::rtp_port_reserve(engine_); }

bool Stack::release_rtp_port(uint32_t port) { return engine::rtp_port_release(engine_, port); }

}  // namespace tovrek::stack
