// The host's NAT commands: the STUN server list, the media sockets it keeps
// mapped and relayed, the TURN connections it opens for them, and the
// signalling sockets the stack keeps mapped itself while they are bound.
#include <utility>
#include <vector>

#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

// Only queues the wish to close; the connection itself belongs to the host.
void close_turn_stream(engine::NetworkSide& network, const SocketAddress& local) {
  network.turn_requests.push_back(engine::TurnStreamRequest{engine::TurnStreamRequest::Kind::Close, local});
}

NatRefusal refusal(NatRefusal::Kind kind) { return NatRefusal{kind, {}}; }

}  // namespace

void Stack::enable_nat(const SocketAddress& stun_server, std::span<const SocketAddress> fallbacks,
                       const std::optional<TurnServer>& turn, Instant now) {
  engine::NetworkSide& network = engine_.network;
  crypto::Entropy& generator = engine_.media.media_entropy;
  network.nat.emplace(stun_server, generator);
  for (const SocketAddress& fallback : fallbacks) network.nat->servers.add(fallback);
  if (turn) network.turn.emplace(turn->server, turn->username, turn->password, turn->transport, generator);
  // nat_ must exist before the main socket is bound, because bind_signalling_socket returns at
  // once without it.
  nat_.emplace();
  if (auto main = transport_protocol(kMainTransport)) bind_signalling_socket(kMainTransport, *main, own_address_, now);
}

// Drops the list of signalling sockets along with the mappings, so a caller that still needs
// either must copy it first, as set_stun_servers does.
void Stack::disable_nat() {
  engine::NetworkSide& network = engine_.network;
  network.nat.reset();
  network.turn.reset();
  network.stack_turn_open.clear();
  network.lost_relays.clear();
  network.turn_requests.clear();
  nat_.reset();
}

// An empty list turns NAT off, a list with NAT off turns it on, and a list with NAT on replaces
// the servers while the sockets stay registered. An empty list with NAT already off succeeds and
// does nothing.
Result<void, NatRefusal> Stack::set_stun_servers(std::span<const SocketAddress> servers, Instant now) {
  if (!nat_) {
    if (servers.empty()) return {};
    // The first server is the main one and the rest are fallbacks: for A, B, C, A is passed alone
    // and B and C follow as the subspan.
    enable_nat(servers.front(), servers.subspan(1), std::nullopt, now);
    refresh_reachable_addresses(now);
    return {};
  }
  if (!servers.empty()) {
    engine_.network.nat->replace_servers(std::vector<SocketAddress>(servers.begin(), servers.end()), now);
    route_nat_traffic();
    return {};
  }
  // Refused before anything changes, so the mappings and the relay carry on.
  if (engine_.network.turn) return make_unexpected(refusal(NatRefusal::Kind::RelayNeedsStun));
  // The accounts' Contacts go back from the mapped addresses to the local ones.
  struct Moved {
    SocketAddress mapped;
    uint32_t transport;
    SocketAddress socket;
  };
  // Collected before disable_nat, which destroys both the socket list and the mappings read here.
  // Sockets without a mapped address yet have nothing to take back.
  std::vector<Moved> moves;
  for (const auto& [socket, transport] : nat_->signalling_sockets)
    if (auto mapped = engine_.network.nat->mapped_address(socket)) moves.push_back({*mapped, transport, socket});
  disable_nat();
  // The addresses run from mapped to local, the reverse of refresh_reachable_addresses.
  for (const Moved& m : moves) apply_signalling_mapping(m.transport, m.mapped, m.socket, now);
  return {};
}

void Stack::route_nat_traffic() {
  if (nat_) nat_->route(engine_.network);
}

// Keeps at most one mapped socket per transport, and only for UDP. Without NAT it does nothing.
void Stack::bind_signalling_socket(uint32_t transport, core::Transport protocol, const SocketAddress& local,
                                   Instant now) {
  if (!nat_ || !engine_.network.nat) return;
  NatSide& nat = *nat_;
  engine::NatMappings& mappings = *engine_.network.nat;
  for (auto it = nat.signalling_sockets.begin(); it != nat.signalling_sockets.end();) {
    // A transport that moved from address A to B loses A's mapping here, while sockets of other
    // transports are kept. Erasing returns the next iterator, so the loop advances by itself only
    // in the other branch.
    if (it->second == transport && it->first != local) {
      mappings.remove(it->first);
      it = nat.signalling_sockets.erase(it);
    } else {
      ++it;
    }
  }
  auto found = nat.signalling_sockets.find(local);
  // A transport that is not UDP gives up only an entry of its own. If transport 2 is TCP on an
  // address that transport 1 holds for UDP, transport 1's mapping stays.
  if (protocol != core::Transport::Udp) {
    if (found != nat.signalling_sockets.end() && found->second == transport) {
      mappings.remove(local);
      nat.signalling_sockets.erase(found);
    }
    return;
  }
  // Must be worked out before the assignment below. If the address belonged to transport 1 and is
  // now bound for 2, this is false and the socket is mapped anew; read afterwards, the entry would
  // already say 2.
  const bool already = found != nat.signalling_sockets.end() && found->second == transport;
  nat.signalling_sockets[local] = transport;
  nat.forget_media_stun(local);
  if (already)
    mappings.refresh(local, now);
  else
    mappings.map(local, false, now);
  route_nat_traffic();
}

// Signalling sockets are passed over, since their mapping ends through bind_signalling_socket or
// disable_nat. For the rest, the mapping, the waiting STUN and the relay go, and what happens to a
// TURN connection depends on how far it had come.
void Stack::release_socket_mapping(const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = engine_.network;
  if (!nat_ || !network.nat || nat_->signalling_sockets.contains(local)) return;
  network.nat->remove(local);
  nat_->forget_media_stun(local);
  if (network.turn) {
    // Read before the release, which may change the answer.
    const bool had_client = network.turn->has_client(local);
    network.turn->release(local, now);
    // The connection was asked for but not reported open, so the host is told to close it.
    if (nat_->turn_asked.erase(local)) {
      close_turn_stream(network, local);
    } else if (network.stack_turn_open.contains(local)) {
      if (had_client) {
        network.stack_turn_open.erase(local);
        close_turn_stream(network, local);
      } else {
        // An open connection without a client of the stack's is not closed; it is noted as a
        // connection of the calls and stays in stack_turn_open, so turn_receive still accepts its
        // bytes.
        network.call_turn_connections.insert(local);
      }
    }
  }
  route_nat_traffic();
}

bool Stack::nat_takes_datagram(const SocketAddress& local, const SocketAddress& from, ByteSpan bytes, Instant now) {
  engine::NetworkSide& network = engine_.network;
  if (!nat_ || !network.nat) return false;
  // TURN gets the first look and STUN mapping only what TURN did not take. Traffic is routed
  // whatever the outcome, since receiving can leave something to send.
  if (network.turn && network.turn->receive_datagram(local, from, bytes, now)) {
    route_nat_traffic();
    return true;
  }
  const bool taken = network.nat->receive(local, from, bytes, now);
  route_nat_traffic();
  return taken;
}

std::optional<core::OutboundMessage> Stack::take_signalling_stun() {
  if (!nat_) return std::nullopt;
  route_nat_traffic();
  if (nat_->signalling_stun.empty()) return std::nullopt;
  SignallingStun next = std::move(nat_->signalling_stun.front());
  nat_->signalling_stun.pop_front();
  // The bytes are moved out of the queue into shared ownership, so the message stands on its own
  // after the pop.
  return core::OutboundMessage{next.destination, std::nullopt, std::make_shared<const Bytes>(std::move(next.bytes)),
                               next.transport, core::Transport::Udp};
}

// Applies again the mappings already known, from local to mapped address; a socket still waiting
// for its answer is skipped.
void Stack::refresh_reachable_addresses(Instant now) {
  if (!nat_ || !engine_.network.nat) return;
  for (const auto& [socket, transport] : nat_->signalling_sockets)
    if (auto mapped = engine_.network.nat->mapped_address(socket))
      apply_signalling_mapping(transport, socket, *mapped, now);
}

std::optional<engine::TurnTransport> Stack::relay_transport() const {
  if (!engine_.network.turn) return std::nullopt;
  return engine_.network.turn->transport();
}

SocketNatStatus Stack::socket_nat_status(const SocketAddress& local) const {
  SocketNatStatus out;
  const engine::NetworkSide& network = engine_.network;
  if (!nat_ || !network.nat) return out;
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
  out.relay_transport = network.turn->transport();
  // Pending is tested before Present, so a socket whose connection or allocation is still under
  // way is not shown as relayed. With no TURN server the relay fields keep their defaults.
  if (nat_->turn_asked.contains(local) || network.turn->allocation_pending(local))
    out.relay = SocketNatStatus::Relay::Pending;
  else if (network.turn->has_client(local))
    out.relay = SocketNatStatus::Relay::Present;
  else
    out.relay = SocketNatStatus::Relay::None;
  return out;
}

Result<void, NatRefusal> Stack::nat_map(const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = engine_.network;
  if (!nat_ || !network.nat) return make_unexpected(refusal(NatRefusal::Kind::NoNat));
  // The stack looks after its own signalling sockets, so the host may neither map nor unmap them.
  if (nat_->signalling_sockets.contains(local)) return make_unexpected(refusal(NatRefusal::Kind::SignallingSocket));
  network.nat->map(local, true, now);
  if (network.turn) {
    // An allocation can start at once over datagrams or on a connection that is already open.
    // Otherwise the host is asked to open one, and the allocation waits for turn_connected.
    if (!network.turn->stream() || network.stack_turn_open.contains(local)) {
      network.turn->allocate(local, now);
    } else if (nat_->turn_asked.insert(local).second) {
      network.turn_requests.push_back(engine::TurnStreamRequest{engine::TurnStreamRequest::Kind::Open, local});
    }
  }
  route_nat_traffic();
  return {};
}

Result<void, NatRefusal> Stack::nat_unmap(const SocketAddress& local, Instant now) {
  engine::NetworkSide& network = engine_.network;
  if (!nat_ || !network.nat) return make_unexpected(refusal(NatRefusal::Kind::NoNat));
  if (nat_->signalling_sockets.contains(local)) return make_unexpected(refusal(NatRefusal::Kind::SignallingSocket));
  // Has to come before the release, which removes the mapping this test looks for.
  if (network.nat->mappings().contains(local))
    std::erase_if(nat_->relay, [&](const RelayDatagram& r) { return r.local == local; });
  release_socket_mapping(local, now);
  return {};
}

Result<void, NatRefusal> Stack::receive_stun(const SocketAddress& from, const SocketAddress& local, ByteSpan bytes,
                                             Instant now) {
  if (nat_takes_datagram(local, from, bytes, now)) return {};
  // What the stack's own NAT side leaves is offered to the calls' engine, which is also asked when
  // NAT is off. The error kind then tells the two cases apart.
  if (engine_.receive_stun(local, from, bytes, now)) return {};
  return make_unexpected(refusal(nat_ ? NatRefusal::Kind::NotTaken : NatRefusal::Kind::NoNat));
}

// Shows the next datagram without removing it. The result points into the front of a queue, so it
// holds only until stun_transmit_sent drops that entry or NAT is turned off.
std::optional<StunTransmit> Stack::poll_stun_transmit() {
  if (!nat_) return std::nullopt;
  route_nat_traffic();
  // The engine's own STUN joins the end of the relay queue, behind datagrams already waiting
  // there.
  while (auto pending = engine_.poll_stun()) {
    nat_->relay.push_back(
        RelayDatagram{std::move(pending->bytes), pending->local, pending->destination, engine::TurnTransport::Udp});
  }
  if (!nat_->media_stun.empty()) {
    const MediaStun& m = nat_->media_stun.front();
    return StunTransmit{&m.bytes, m.local, m.destination, engine::TurnTransport::Udp};
  }
  if (!nat_->relay.empty()) {
    const RelayDatagram& r = nat_->relay.front();
    return StunTransmit{&r.bytes, r.local, r.destination, r.transport};
  }
  return std::nullopt;
}

// Chooses the queue by the same order as the poll, media STUN first. Call it right after the
// datagram was sent, before another command can fill media_stun and change which entry is dropped.
void Stack::stun_transmit_sent() {
  if (!nat_) return;
  if (!nat_->media_stun.empty())
    nat_->media_stun.pop_front();
  else if (!nat_->relay.empty())
    nat_->relay.pop_front();
}

Result<void, NatRefusal> Stack::turn_connected(const SocketAddress& local, Instant now) {
  if (!nat_) return make_unexpected(refusal(NatRefusal::Kind::NoNat));
  // Each request can be answered once; a second report for the same socket gets NotAsked.
  if (!nat_->turn_asked.erase(local)) return make_unexpected(refusal(NatRefusal::Kind::NotAsked));
  engine::NetworkSide& network = engine_.network;
  // Marked open before the allocation, as bytes arriving for a socket outside this set are
  // refused.
  network.stack_turn_open.insert(local);
  if (network.turn) network.turn->allocate(local, now);
  route_nat_traffic();
  return {};
}

Result<void, NatRefusal> Stack::turn_closed(const SocketAddress& local, Instant now) {
  if (!nat_) return make_unexpected(refusal(NatRefusal::Kind::NoNat));
  engine::NetworkSide& network = engine_.network;
  // The connection closed before it was reported open, so there is no stream to tear down; the
  // socket is only listed among the lost relays.
  if (nat_->turn_asked.erase(local)) {
    network.lost_relays.push_back(local);
    return {};
  }
  network.call_turn_connections.erase(local);
  // An unknown connection counts as success, so a repeated close does no harm.
  if (!network.stack_turn_open.erase(local)) return {};
  if (network.turn) network.turn->stream_closed(local, now);
  // Datagrams still waiting for this socket are dropped, having lost the connection they would
  // have used.
  std::erase_if(nat_->relay, [&](const RelayDatagram& r) { return r.local == local; });
  engine_.turn_stream_closed(local, now);
  return {};
}

Result<void, NatRefusal> Stack::turn_receive(const SocketAddress& local, ByteSpan bytes, Instant now) {
  if (!nat_) return make_unexpected(refusal(NatRefusal::Kind::NoNat));
  engine::NetworkSide& network = engine_.network;
  if (!network.stack_turn_open.contains(local)) return make_unexpected(refusal(NatRefusal::Kind::NotOpen));
  // A connection that breaks TURN framing is given up, with its relay.
  auto broken = [&](const nat::TurnStreamError& error) {
    // Forgets the connection on both lists before the engine is told, so later bytes for it are
    // refused with NotOpen. The framing error travels back inside the refusal.
    network.stack_turn_open.erase(local);
    network.call_turn_connections.erase(local);
    engine_.turn_stream_closed(local, now);
    return make_unexpected(NatRefusal{NatRefusal::Kind::StreamBroken, error});
  };
  if (network.turn) {
    // The stack's TURN client reads first. Only Taken ends the matter; with any other result, or
    // with no client at all, the same bytes go on to the calls.
    auto taken = network.turn->stream_receive(local, bytes, now);
    route_nat_traffic();
    if (!taken) return broken(taken.error());
    if (*taken == engine::StreamTaken::Taken) return {};
  } else {
    route_nat_traffic();
  }
  auto calls = engine_.turn_stream_receive(local, bytes, now);
  if (!calls) return broken(calls.error());
  return {};
}

}  // namespace tovrek::stack
