#include "tovrek-ffi/stack/stack_nat.hpp"

#include <algorithm>
#include <limits>

#include "tovrek-ffi/stack/api_stack.hpp"

namespace tovrek::ffi {
namespace {

void close_turn_stream(engine::NetworkSide& network, const SocketAddress& local) {
  network.turn_requests.push_back(engine::TurnStreamRequest{engine::TurnStreamRequest::Kind::Close, local});
}

}  // namespace

uint32_t relay_protocol_of(engine::TurnTransport transport) {
  switch (transport) {
    case engine::TurnTransport::Udp: return TOVREK_TRANSPORT_UDP;
    case engine::TurnTransport::Tcp: return TOVREK_TRANSPORT_TCP;
    case engine::TurnTransport::Tls: return TOVREK_TRANSPORT_TLS;
  }
  return TOVREK_TRANSPORT_UDP;
}

uint32_t turn_protocol_number(const StackInner& s) {
  return s.core.engine().network.turn ? relay_protocol_of(s.core.engine().network.turn->transport()) : 0;
}

void enable_stack_nat(StackInner& s, const NatSettings& settings, Instant now) {
  engine::NetworkSide& network = s.core.engine().network;
  crypto::Entropy& generator = s.core.engine().media.media_entropy;
  network.nat.emplace(settings.stun_server, generator);
  for (const SocketAddress& fallback : settings.stun_fallbacks) network.nat->servers.add(fallback);
  if (settings.turn) {
    const TurnSettings& t = *settings.turn;
    network.turn.emplace(t.server, t.username, t.password, t.transport, generator);
  }
  s.core.nat().emplace();
  auto main = s.core.transports().find(TOVREK_TRANSPORT_MAIN);
  if (main != s.core.transports().end()) bind_signalling_socket(s, TOVREK_TRANSPORT_MAIN, main->second, s.core.own_address(), now);
}

void disable_stack_nat(StackInner& s) {
  engine::NetworkSide& network = s.core.engine().network;
  network.nat.reset();
  network.turn.reset();
  network.stack_turn_open.clear();
  network.lost_relays.clear();
  network.turn_requests.clear();
  s.core.nat().reset();
}

void drain_after_call(StackInner& s) {
  if (s.core.nat()) s.core.nat()->route(s.core.engine().network);
}

void bind_signalling_socket(StackInner& s, uint32_t transport, core::Transport protocol, const SocketAddress& local,
                            Instant now) {
  if (!s.core.nat() || !s.core.engine().network.nat) return;
  stack::NatSide& nat = *s.core.nat();
  engine::NatMappings& mappings = *s.core.engine().network.nat;
  for (auto it = nat.signalling_sockets.begin(); it != nat.signalling_sockets.end();) {
    if (it->second == transport && it->first != local) {
      mappings.remove(it->first);
      it = nat.signalling_sockets.erase(it);
    } else {
      ++it;
    }
  }
  auto found = nat.signalling_sockets.find(local);
  if (protocol != core::Transport::Udp) {
    if (found != nat.signalling_sockets.end() && found->second == transport) {
      mappings.remove(local);
      nat.signalling_sockets.erase(found);
    }
    return;
  }
  const bool already = found != nat.signalling_sockets.end() && found->second == transport;
  nat.signalling_sockets[local] = transport;
  nat.forget_media_stun(local);
  if (already)
    mappings.refresh(local, now);
  else
    mappings.map(local, false, now);
  drain_after_call(s);
}

void release_socket_mapping(StackInner& s, const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = s.core.engine().network;
  if (!s.core.nat() || !network.nat || s.core.nat()->signalling_sockets.contains(local)) return;
  stack::NatSide& nat = *s.core.nat();
  network.nat->remove(local);
  nat.forget_media_stun(local);
  if (network.turn) {
    const bool had_client = network.turn->has_client(local);
    network.turn->release(local, now);
    if (nat.turn_asked.erase(local)) {
      close_turn_stream(network, local);
    } else if (network.stack_turn_open.contains(local)) {
      if (had_client) {
        network.stack_turn_open.erase(local);
        close_turn_stream(network, local);
      } else {
        network.call_turn_connections.insert(local);
      }
    }
  }
  drain_after_call(s);
}

bool nat_takes_datagram(StackInner& s, const SocketAddress& local, const SocketAddress& from, ByteSpan bytes,
                        Instant now) {
  engine::NetworkSide& network = s.core.engine().network;
  if (!s.core.nat() || !network.nat) return false;
  if (network.turn && network.turn->receive_datagram(local, from, bytes, now)) {
    drain_after_call(s);
    return true;
  }
  const bool taken = network.nat->receive(local, from, bytes, now);
  drain_after_call(s);
  return taken;
}

std::optional<core::OutboundMessage> take_signalling_stun(StackInner& s) {
  if (!s.core.nat()) return std::nullopt;
  drain_after_call(s);
  if (s.core.nat()->signalling_stun.empty()) return std::nullopt;
  stack::SignallingStun next = std::move(s.core.nat()->signalling_stun.front());
  s.core.nat()->signalling_stun.pop_front();
  return core::OutboundMessage{next.destination, std::nullopt, std::make_shared<const Bytes>(std::move(next.bytes)),
                               next.transport, core::Transport::Udp};
}

uint32_t apply_signalling_mapping(StackInner& s, uint32_t transport, const SocketAddress& from,
                                  const SocketAddress& to, Instant now) {
  const uint64_t moved = s.core.agent().apply_signalling_mapping(transport, from, to, now);
  return static_cast<uint32_t>(std::min<uint64_t>(moved, std::numeric_limits<uint32_t>::max()));
}

void refresh_reachable_addresses(StackInner& s, Instant now) {
  if (!s.core.nat() || !s.core.engine().network.nat) return;
  for (const auto& [socket, transport] : s.core.nat()->signalling_sockets)
    if (auto mapped = s.core.engine().network.nat->mapped_address(socket))
      apply_signalling_mapping(s, transport, socket, *mapped, now);
}

SocketNatStatus socket_nat_status(const StackInner& s, const SocketAddress& local) {
  SocketNatStatus out;
  const engine::NetworkSide& network = s.core.engine().network;
  if (!s.core.nat() || !network.nat) return out;
  const engine::MappingState state = network.nat->state(local);
  switch (state.kind) {
    case engine::MappingState::Kind::None: out.mapping = SocketNatStatus::Mapping::None; break;
    case engine::MappingState::Kind::Pending: out.mapping = SocketNatStatus::Mapping::Pending; break;
    case engine::MappingState::Kind::Unanswered: out.mapping = SocketNatStatus::Mapping::Unanswered; break;
    case engine::MappingState::Kind::Mapped:
      out.mapping = SocketNatStatus::Mapping::Mapped;
      out.mapped = state.mapped;
      break;
  }
  if (!network.turn) return out;
  out.relay_protocol = turn_protocol_number(s);
  if (s.core.nat()->turn_asked.contains(local) || network.turn->allocation_pending(local))
    out.relay = SocketNatStatus::Relay::Pending;
  else if (network.turn->has_client(local))
    out.relay = SocketNatStatus::Relay::Present;
  else
    out.relay = SocketNatStatus::Relay::None;
  return out;
}

Result<void, ApiError> nat_map_body(StackInner& s, const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = s.core.engine().network;
  if (!s.core.nat() || !network.nat) return make_unexpected(no_stack_nat());
  if (s.core.nat()->signalling_sockets.contains(local)) {
    return make_unexpected(api_error(
        TovrekStatus::InvalidArgument,
        "{} is a signalling socket of this stack's, and is already kept mapped for as long as it is bound", local));
  }
  network.nat->map(local, true, now);
  if (network.turn) {
    if (!network.turn->stream() || network.stack_turn_open.contains(local)) {
      network.turn->allocate(local, now);
    } else if (s.core.nat()->turn_asked.insert(local).second) {
      network.turn_requests.push_back(engine::TurnStreamRequest{engine::TurnStreamRequest::Kind::Open, local});
    }
  }
  drain_after_call(s);
  return {};
}

Result<void, ApiError> nat_unmap_body(StackInner& s, const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = s.core.engine().network;
  if (!s.core.nat() || !network.nat) return make_unexpected(no_stack_nat());
  if (s.core.nat()->signalling_sockets.contains(local)) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument,
                  "{} is a signalling socket of this stack's, and is kept mapped for as long as it is bound", local));
  }
  if (network.nat->mappings().contains(local))
    std::erase_if(s.core.nat()->relay, [&](const stack::RelayDatagram& r) { return r.local == local; });
  release_socket_mapping(s, local, now);
  return {};
}

}  // namespace tovrek::ffi
