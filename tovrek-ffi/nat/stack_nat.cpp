/*
 * Passes the exports' NAT requests on to the stack::Stack they concern and translates between the
 * two sides: settings into servers, relay transports into the host's numbers, refusals into
 * ApiErrors. No state is kept here; it all lives in the stack, which the caller must already hold.
 * Most functions reach it through StackInner, while map_socket and unmap_socket take the stack
 * itself so that they can serve directly as bodies of local_socket_export.
 */
#include "tovrek-ffi/nat/stack_nat.hpp"

#include <optional>

#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

uint32_t relay_protocol_of(engine::TurnTransport transport) {
  switch (transport) {
    case engine::TurnTransport::Udp: return TOVREK_TRANSPORT_UDP;
    case engine::TurnTransport::Tcp: return TOVREK_TRANSPORT_TCP;
    case engine::TurnTransport::Tls: return TOVREK_TRANSPORT_TLS;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new transport is added.
  return TOVREK_TRANSPORT_UDP;
}

uint32_t turn_protocol_number(const StackInner& s) {
  std::optional<engine::TurnTransport> relay = s.stack.relay_transport();
  return relay ? relay_protocol_of(*relay) : 0;
}

void enable_stack_nat(StackInner& s, const NatSettings& settings, Instant now) {
  // Stays empty when no TURN server is configured, and is passed on that way.
  std::optional<stack::TurnServer> turn;
  if (settings.turn) {
    const TurnSettings& t = *settings.turn;
    turn = stack::TurnServer{t.server, t.username, t.password, t.transport};
  }
  s.stack.enable_nat(settings.stun_server, settings.stun_fallbacks, turn, now);
}

void drain_after_call(StackInner& s) { s.stack.route_nat_traffic(); }

void release_socket_mapping(StackInner& s, const SocketAddress& local, Instant now) {
  s.stack.release_socket_mapping(local, now);
}

void refresh_reachable_addresses(StackInner& s, Instant now) { s.stack.refresh_reachable_addresses(now); }

uint32_t apply_signalling_mapping(StackInner& s, uint32_t transport, const SocketAddress& from,
                                  const SocketAddress& to, Instant now) {
  return s.stack.apply_signalling_mapping(transport, from, to, now);
}

SocketNatStatus socket_nat_status(const StackInner& s, const SocketAddress& local) {
  SocketNatStatus out;
  // Assigns only the base part, so `relay_protocol` keeps its 0 unless a relay transport is
  // present.
  static_cast<stack::SocketNatStatus&>(out) = s.stack.socket_nat_status(local);
  if (out.relay_transport) out.relay_protocol = relay_protocol_of(*out.relay_transport);
  return out;
}

// Only NoNat means the stack has no NAT side at all; any other refusal is reported as a signalling
// socket.
Result<void, ApiError> map_socket(stack::Stack& s, const SocketAddress& local, Instant now) {
  auto mapped = s.nat_map(local, now);
  if (mapped) return {};
  if (mapped.error().kind == stack::NatRefusal::Kind::NoNat) return make_unexpected(no_stack_nat());
  return make_unexpected(api_error(
      TovrekStatus::InvalidArgument,
      "{} is a signalling socket of this stack's, and is already kept mapped for as long as it is bound", local));
}

// Splits refusals as map_socket does: the host cannot drop the mapping of a signalling socket.
Result<void, ApiError> unmap_socket(stack::Stack& s, const SocketAddress& local, Instant now) {
  auto unmapped = s.nat_unmap(local, now);
  if (unmapped) return {};
  if (unmapped.error().kind == stack::NatRefusal::Kind::NoNat) return make_unexpected(no_stack_nat());
  return make_unexpected(
      api_error(TovrekStatus::InvalidArgument,
                "{} is a signalling socket of this stack's, and is kept mapped for as long as it is bound", local));
}

}  // namespace tovrek::ffi
