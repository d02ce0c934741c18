#pragma once
// The stack's side of NAT traversal (stack::NatSide) as the exports drive
// it: signalling STUN leaves through tovrek_stack_poll_transmit, media STUN
// and relay traffic through tovrek_stack_poll_stun.
#include <cstdint>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/stack/nat_side.hpp"

namespace tovrek::ffi {

struct StackInner;
struct NatSettings;

inline ApiError no_stack_nat() {
  return ApiError(TovrekStatus::WrongState,
                  "this stack asks no STUN server: it was created with nat other than TOVREK_NAT_STUN");
}

// Builds the NAT side from the servers (and relay), registering the main
// transport's socket. Nothing without `settings`.
void enable_stack_nat(StackInner& s, const NatSettings& settings, Instant now);
// Drops the NAT side whole.
void disable_stack_nat(StackInner& s);

// The routing step: every queued mapping request to its road, the relays'
// messages to the relay queue.
void drain_after_call(StackInner& s);

void bind_signalling_socket(StackInner& s, uint32_t transport, core::Transport protocol, const SocketAddress& local,
                            Instant now);
void release_socket_mapping(StackInner& s, const SocketAddress& local, Instant now);
void refresh_reachable_addresses(StackInner& s, Instant now);

// The accounts on `transport` whose Contact carries `from` move to `to`;
// how many moved, saturated to 32 bits.
uint32_t apply_signalling_mapping(StackInner& s, uint32_t transport, const SocketAddress& from,
                                  const SocketAddress& to, Instant now);

struct SocketNatStatus {
  enum class Mapping : uint8_t { None, Pending, Unanswered, Mapped };
  enum class Relay : uint8_t { NoRelayServer, Pending, Present, None };
  Mapping mapping = Mapping::None;
  SocketAddress mapped;  // Mapped
  Relay relay = Relay::NoRelayServer;
  uint32_t relay_protocol = 0;  // TovrekTransport, 0 without a TURN server
};
SocketNatStatus socket_nat_status(const StackInner& s, const SocketAddress& local);

Result<void, ApiError> nat_map_body(StackInner& s, const SocketAddress& local, Instant now);
Result<void, ApiError> nat_unmap_body(StackInner& s, const SocketAddress& local, Instant now);

// A datagram from the TURN server or a listed STUN server, offered to the
// relays and then the server list; whether either took it. The routing step
// runs once the list has seen it, taken or not.
bool nat_takes_datagram(StackInner& s, const SocketAddress& local, const SocketAddress& from, ByteSpan bytes,
                        Instant now);
// The next mapping request of a signalling socket, as the UDP message it
// leaves as; none without one.
std::optional<core::OutboundMessage> take_signalling_stun(StackInner& s);

// The TovrekTransport number of a relay's transport.
uint32_t relay_protocol_of(engine::TurnTransport transport);
// The TovrekTransport number a relay of this stack speaks.
uint32_t turn_protocol_number(const StackInner& s);

}  // namespace tovrek::ffi
