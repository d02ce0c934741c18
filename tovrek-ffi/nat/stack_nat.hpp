#pragma once
// The exports' side of the stack's NAT traversal (stack::Stack's NAT
// commands): the refusals' texts, the host's numbers of relay protocols,
// and the calls the other exports make with the stack they hold.
// Signalling STUN leaves through tovrek_stack_poll_transmit, media STUN and
// relay traffic through tovrek_stack_poll_stun.
#include <cstdint>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/stack/nat_side.hpp"

namespace tovrek::stack {
class Stack;
}

namespace tovrek::ffi {

struct StackInner;
struct NatSettings;

inline ApiError no_stack_nat() {
  return ApiError(TovrekStatus::WrongState,
                  "this stack asks no STUN server: it was created with nat other than TOVREK_NAT_STUN");
}

// Starts the NAT side from the servers (and relay). Nothing without `settings`.
void enable_stack_nat(StackInner& s, const NatSettings& settings, Instant now);

// The routing step: every queued mapping request to its road, the relays'
// messages to the relay queue.
void drain_after_call(StackInner& s);

void release_socket_mapping(StackInner& s, const SocketAddress& local, Instant now);
void refresh_reachable_addresses(StackInner& s, Instant now);

// The accounts on `transport` whose Contact carries `from` move to `to`;
// how many moved, saturated to 32 bits.
uint32_t apply_signalling_mapping(StackInner& s, uint32_t transport, const SocketAddress& from,
                                  const SocketAddress& to, Instant now);

// A socket's status, with its relay's protocol as the host's number.
struct SocketNatStatus : stack::SocketNatStatus {
  uint32_t relay_protocol = 0;  // TovrekTransport, 0 without a TURN server
};
SocketNatStatus socket_nat_status(const StackInner& s, const SocketAddress& local);

// tovrek_stack_nat_map and tovrek_stack_nat_unmap under the stack mutex.
Result<void, ApiError> map_socket(stack::Stack& s, const SocketAddress& local, Instant now);
Result<void, ApiError> unmap_socket(stack::Stack& s, const SocketAddress& local, Instant now);

// The TovrekTransport number of a relay's transport.
uint32_t relay_protocol_of(engine::TurnTransport transport);
// The TovrekTransport number a relay of this stack speaks; 0 without one.
uint32_t turn_protocol_number(const StackInner& s);

}  // namespace tovrek::ffi
