/*
 * Sorts the datagrams the NAT and TURN machinery has queued into the queues the stack sends from.
 * A timeout polls the mappings, then the relays, and routes last, so whatever the polls queue
 * leaves in the same pass. The sending socket decides the road for STUN: one found among the
 * signalling sockets goes beside SIP, any other to media.
 */
#include "tovrek/stack/nat_side.hpp"

#include <algorithm>
#include <utility>

namespace tovrek::stack {

std::optional<uint32_t> NatSide::signalling_transport(const SocketAddress& socket) const {
  auto found = signalling_sockets.find(socket);
  if (found == signalling_sockets.end()) return std::nullopt;
  return found->second;
}

void NatSide::forget_media_stun(const SocketAddress& local) {
  std::erase_if(media_stun, [&](const MediaStun& m) { return m.local == local; });
}

void NatSide::handle_timeout(engine::NetworkSide& network, Instant now) {
  if (!network.nat) return;
  network.nat->poll(now);
  if (network.turn) network.turn->poll(now);
  route(network);
}

std::optional<Instant> NatSide::next_deadline(const engine::NetworkSide& network) const {
  return network.next_deadline();
}

void NatSide::route(engine::NetworkSide& network) {
  if (!network.nat) return;
  while (auto out = network.nat->pop_outgoing()) {
    if (auto transport = signalling_transport(out->socket)) {
      signalling_stun.push_back(SignallingStun{std::move(out->bytes), out->server, *transport});
      continue;
    }
    // Dropping the older request first keeps one per socket, so a retransmission replaces an
    // unsent request instead of queueing behind it.
    forget_media_stun(out->socket);
    media_stun.push_back(MediaStun{std::move(out->bytes), out->socket, out->server});
  }
  if (!network.turn) return;
  while (auto out = network.turn->pop_outgoing())
    relay.push_back(RelayDatagram{std::move(out->bytes), out->socket, out->server, out->transport});
}

}  // namespace tovrek::stack
