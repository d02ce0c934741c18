// The agent's relays that outlive it: adopting the stack's shared TURN
// clients, handing them back whole, and giving their allocations back.
#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

// Neither released nor held through a released handle, with an allocation.
bool live(const IceRelay& r) {
  // The null test must come before state(), which goes through the pointer.
  return r.state != RelayState::Released && !r.handle.released() && r.handle.shared() &&
         r.handle.shared()->state() == TurnState::Allocated;
}

}  // namespace

// The refusals all come before add_user, so a refused relay leaves no user record behind. The
// client must be Allocated and hold a relayed address of the base's family.
Result<void, IceError> IceAgent::add_relay(size_t stream, uint16_t component, const SocketAddress& base,
                                           std::shared_ptr<SharedTurnClient> shared, Instant now) {
  auto b = gathering_base(stream, component, base);
  if (!b) return make_unexpected(b.error());
  if (relays.size() >= kMaxRelays) return make_unexpected(IceError::TooMany);
  if (!shared) return make_unexpected(IceError::NotAllocated);
  std::optional<SocketAddress> relayed = shared->relayed_for_base(base);
  if (!relayed) return make_unexpected(IceError::NotAllocated);

  // Counts one step for each STUN server and two for each TURN server, plus one. With 2 STUN
  // servers and 1 TURN server this is 2 + 2 + 1 = 5, so lower_preference gets 5 for the relayed
  // and 6 for the reflexive preference.
  const uint64_t below = uint64_t{config.stun_servers.size()} + 2 * uint64_t{config.turn_servers.size()} + 1;
  IceRelay relay;
  relay.handle = shared->add_user();
  relay.base = *b;
  relay.server = shared->server_address();
  relay.state = RelayState::Settled;
  relay.refresh_at = now + config.keepalive_interval;
  relay.relayed_preference = lower_preference(host_bases[*b].local_preference, below);
  relay.reflexive_preference = lower_preference(host_bases[*b].local_preference, below + 1);
  // The relay is stored first because the calls below take its index.
  relays.push_back(std::move(relay));
  const size_t r = relays.size() - 1;
  add_relayed_candidate(r, *relayed, shared->mapped_address());
  poll_relay(r, now);
  return {};
}

Result<void, IceError> IceAgent::add_relay_shared(size_t stream, uint16_t component, const SocketAddress& base,
                                                  const SocketAddress& server, TurnClient client, Instant now) {
  // A refused client is dropped with its allocation, which the server ends
  // when its lifetime runs out.
  return add_relay(stream, component, base, SharedTurnClient::create(server, std::move(client)), now);
}

std::vector<std::pair<SocketAddress, TurnClient>> IceAgent::into_relays(IceAgent agent) {
  std::vector<std::pair<SocketAddress, TurnClient>> out;
  for (IceRelay& relay : agent.relays) {
    if (!live(relay)) {
      relay.handle.drop();
      continue;
    }
    // detach removes the user record before try_unwrap looks for other holders. If two relays
    // share a client, the first unwrap fails on the second relay's reference and the second
    // succeeds, so the client comes out once.
    auto unwrapped = SharedTurnClient::try_unwrap(relay.handle.detach());
    if (auto* pair = std::get_if<std::pair<SocketAddress, TurnClient>>(&unwrapped)) out.push_back(std::move(*pair));
  }
  return out;
}

std::vector<std::shared_ptr<SharedTurnClient>> IceAgent::relay_clients() const {
  std::vector<std::shared_ptr<SharedTurnClient>> out;
  // A client used by two live relays appears twice, and a reference kept by the caller stops
  // into_relays from unwrapping it.
  for (const IceRelay& relay : relays)
    if (live(relay)) out.push_back(relay.handle.shared());
  return out;
}

// Needs a handle that holds a client, which release_relays ensures through live. The handle keeps
// its reference afterwards, as release_user only marks it, so the relay can still reach the
// client.
void IceAgent::release_relay(size_t r, Instant now) {
  feed_relay_transaction_ids(r);
  std::shared_ptr<SharedTurnClient> shared = relays[r].handle.shared();
  shared->release_user(relays[r].handle, now);
  relays[r].state = RelayState::Released;
  relays[r].refresh_at.reset();
  poll_relay(r, now);
}

void IceAgent::release_relays(Instant now) {
  for (size_t r = 0; r < relays.size(); ++r) {
    if (!live(relays[r])) continue;
    release_relay(r, now);
  }
}

}  // namespace tovrek::nat
