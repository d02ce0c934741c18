/*
 * Runs the NAT and relay timers and gathers the datagrams they queue, then separately drains what
 * the host must learn. Without NAT mappings, both passes return empty and there is no deadline,
 * whatever the relays hold. The report pass also decides which TURN connections to close, and
 * empties the request queue last so that those closes leave in the same pass.
 */
#include "tovrek/engine/network_poll.hpp"

#include "tovrek/engine/deadlines.hpp"
#include "tovrek/engine/queues.hpp"

namespace tovrek::engine {

std::vector<NetworkSend> network_poll_timers(NetworkSide& network, Instant now) {
  std::vector<NetworkSend> out;
  if (!network.nat) return out;
  network.nat->poll(now);
  if (network.turn) network.turn->poll(now);
  while (auto o = network.nat->pop_outgoing()) out.push_back(NetworkSend{std::move(*o)});
  if (network.turn)
    while (auto o = network.turn->pop_outgoing()) out.push_back(NetworkSend{std::move(*o)});
  return out;
}

std::vector<NetworkReport> network_poll_reports(Engine& engine) {
  NetworkSide& network = engine.network;
  std::vector<NetworkReport> out;
  if (!network.nat) return out;
  while (auto e = network.nat->pop_event()) out.push_back(NetworkReport{std::move(*e)});
  if (network.turn) {
    while (auto socket = take_oldest(network.lost_relays))
      out.push_back(NetworkReport{
          RelayOutcome{RelayOutcome::Failed{*socket, nat::TurnClientError::of(nat::TurnClientError::Kind::Closed)}}});
    while (auto o = network.turn->pop_outcome()) {
      // The erase is part of the test: a Close is asked for only if the stack's connection was
      // open, and only once. This must come before the outcome is moved out below, since `failed`
      // points into it.
      if (const auto* failed = std::get_if<RelayOutcome::Failed>(&o->value);
          failed && network.stack_turn_open.erase(failed->socket))
        network.turn_requests.push_back(TurnStreamRequest{TurnStreamRequest::Kind::Close, failed->socket});
      out.push_back(NetworkReport{std::move(*o)});
    }
  }
  for (auto it = network.call_turn_connections.begin(); it != network.call_turn_connections.end();) {
    // A connection opened for calls stays while any media still uses its socket.
    if (engine.media_uses_socket(*it)) {
      ++it;
      continue;
    }
    network.turn_requests.push_back(TurnStreamRequest{TurnStreamRequest::Kind::Close, *it});
    it = network.call_turn_connections.erase(it);
  }
  while (auto request = take_oldest(network.turn_requests)) out.push_back(NetworkReport{*request});
  return out;
}

std::optional<Instant> NetworkSide::next_deadline() const {
  if (!nat) return std::nullopt;
  const std::optional<Instant> mappings = nat->next_deadline();
  if (!turn) return mappings;
  return earlier_deadline(mappings, turn->next_deadline());
}

}  // namespace tovrek::engine
