// The send path: the path of a stream and component, media and the agent's own
// STUN traffic out on it (through a relay's TURN client when the local
// candidate is relayed), and the relays reached over a host-carried stream.
#include "tovrek-nat/ice/full/serve/send.hpp"

#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/ice/full/serve/path.hpp"

namespace tovrek::nat {

std::string to_string(const SendError& e) {
  switch (e.kind) {
    case SendError::Kind::UnknownStream: return "no such stream or component";
    case SendError::Kind::NoPath: return "no path for that stream and component yet";
    case SendError::Kind::ConsentLost: return "the peer's consent on the path was lost";
    case SendError::Kind::Relay: return "the relay refused the datagram: " + to_string(e.relay);
  }
  return "no path for that stream and component yet";
}

// Three sources are tried in order: the component's selected pair, a previous path of the same
// stream and component, then the best valid pair. Once a selected pair or a previous path is found
// its answer is final, so lost consent gives ConsentLost instead of a fall to the next source. The
// local index is returned unchecked; callers compare it with local_candidate_list before use.
Result<PathChoice, SendError> find_path(const IceAgentRecord& agent, size_t s, uint16_t component_id) {
  using K = SendError::Kind;
  if (s >= agent.streams.size()) return tl::unexpected(SendError::of(K::UnknownStream));
  const IceStream& stream = agent.streams[s];
  // Tested first, so a failed stream gives no path even while it still has a selected pair or a
  // previous path.
  if (stream.state == StreamState::Failed) return tl::unexpected(SendError::of(K::NoPath));
  const IceComponent* component = stream.component(component_id);
  if (component && component->selected) {
    if (component->consent_lost) return tl::unexpected(SendError::of(K::ConsentLost));
    if (*component->selected >= agent.valid_list.size()) return tl::unexpected(SendError::of(K::NoPath));
    const ValidPair& v = agent.valid_list[*component->selected];
    if (v.remote >= agent.remote_candidates.size()) return tl::unexpected(SendError::of(K::NoPath));
    return PathChoice{v.sending_local, agent.remote_candidates[v.remote].address, std::nullopt};
  }
  // The index p goes back with the path so that send can stamp last_sent on this entry; for the
  // other two sources it stays empty.
  for (size_t p = 0; p < agent.previous_paths.size(); ++p) {
    const PreviousPath& prev = agent.previous_paths[p];
    if (prev.stream != s || prev.component != component_id) continue;
    if (prev.consent_lost) return tl::unexpected(SendError::of(K::ConsentLost));
    return PathChoice{prev.local_candidate, prev.remote, p};
  }
  // A missing component is reported only here because a previous path can still serve an id that
  // the current stream does not have.
  if (!component) return tl::unexpected(SendError::of(K::UnknownStream));
  // Before nomination media may flow on the best usable valid pair.
  const ValidPair* best = nullptr;
  for (const ValidPair& v : agent.valid_list) {
    if (v.stream != s || v.component != component_id || v.failed) continue;
    // With >= a later pair of equal priority replaces the earlier one: priorities 5, 9, 9 choose
    // the third.
    if (!best || v.priority >= best->priority) best = &v;
  }
  if (!best || best->remote >= agent.remote_candidates.size()) return tl::unexpected(SendError::of(K::NoPath));
  return PathChoice{best->sending_local, agent.remote_candidates[best->remote].address, std::nullopt};
}

namespace {

// A datagram moves only the path's keepalive instant: the board needs writing
// only when that changes the earliest of the path's instants.
bool moves_path_instant(Instant expires, std::optional<Instant> next_check, std::optional<Instant> before, Instant now,
                        Duration keepalive) {
  const Instant first = std::min(expires, next_check.value_or(Instant{}));
  // Example with a keepalive of 15 s, expiry at 130 and the next check at 120: a last send at 100
  // made the earliest instant 115, and a send at 104 moves it to 119, so the result is true. With
  // the next check at 110 both sides are 110 and nothing needs writing.
  const Instant was = before ? std::min(first, *before + keepalive) : first;
  return std::min(first, now + keepalive) != was;
}

// The relay of a relayed candidate, when it resolves.
const IceRelay* relay_of(const IceAgentRecord& agent, const LocalCandidate& c) {
  if (c.kind != CandidateType::Relayed || !c.relay || *c.relay >= agent.relays.size()) return nullptr;
  return &agent.relays[*c.relay];
}

}  // namespace

// Resolves the path, puts the datagram in out and records the send time; the returned addresses
// tell the caller where the bytes go. Every error return comes before last_sent is touched, so a
// refused datagram does not postpone the keepalive.
Result<IcePath, SendError> IceAgent::send(size_t s, uint16_t component_id, ByteSpan payload, Bytes& out,
                                          Instant now) {
  auto path = find_path(*this, s, component_id);
  if (!path) return tl::unexpected(path.error());
  if (path->local >= local_candidate_list.size()) return tl::unexpected(SendError::of(SendError::Kind::NoPath));
  const LocalCandidate& local = local_candidate_list[path->local];
  IcePath result{.source = local.socket, .destination = path->remote, .via_stream = false};
  if (local.kind == CandidateType::Relayed) {
    if (!local.relay || *local.relay >= relays.size() || !relays[*local.relay].handle.shared())
      return tl::unexpected(SendError::of(SendError::Kind::NoPath));
    feed_relay_transaction_ids(*local.relay);
    SharedTurnClient& shared = *relays[*local.relay].handle.shared();
    auto sent = shared.send(path->remote, payload, out);
    if (!sent) return tl::unexpected(SendError{.kind = SendError::Kind::Relay, .relay = sent.error()});
    result.destination = shared.server_address();
    result.via_stream = shared.uses_stream();
  } else {
    // Appended, so bytes already in out stay in front of the payload.
    out.insert(out.end(), payload.begin(), payload.end());
  }
  // The index is in range because find_path has rejected a too large s, but the component can be
  // null when a previous path served the id.
  IceComponent* component = streams[s].component(component_id);
  // find_path prefers a selected pair, so if there is one it is the path just used. A path from
  // the valid list meets neither branch and records no send time.
  if (component && component->selected) {
    const std::optional<Instant> before = component->last_sent;
    component->last_sent = now;
    if (component->consent_expires &&
        moves_path_instant(*component->consent_expires, component->next_consent_check, before, now,
                           config.keepalive_interval))
      refresh_path(PathKey{.index = s, .component = component_id});
  } else if (path->previous) {
    PreviousPath& previous = previous_paths[*path->previous];
    const Instant before = previous.last_sent;
    previous.last_sent = now;
    if (moves_path_instant(previous.consent_expires, previous.next_consent_check, before, now,
                           config.keepalive_interval))
      refresh_path(PathKey{.previous = true, .index = *path->previous});
  }
  return result;
}

// Asks find_path just as send does, so without a selected pair the answer can be a previous path
// or the best valid pair. Nothing is framed and no send time is recorded.
Result<IcePath, SendError> IceAgent::selected_pair(size_t s, uint16_t component_id) const {
  auto path = find_path(*this, s, component_id);
  if (!path) return tl::unexpected(path.error());
  if (path->local >= local_candidate_list.size()) return tl::unexpected(SendError::of(SendError::Kind::NoPath));
  const LocalCandidate& local = local_candidate_list[path->local];
  IcePath result{.source = local.socket, .destination = path->remote, .via_stream = false};
  if (const IceRelay* relay = relay_of(*this, local); relay && relay->handle.shared()) {
    result.destination = relay->handle.shared()->server_address();
    result.via_stream = relay->handle.shared()->uses_stream();
  }
  return result;
}

std::optional<ComponentPair> IceAgent::component_pair(size_t s, uint16_t component_id) const {
  if (s >= streams.size()) return std::nullopt;
  const IceComponent* component = streams[s].component(component_id);
  if (!component || !component->selected || *component->selected >= valid_list.size()) return std::nullopt;
  const ValidPair& v = valid_list[*component->selected];
  if (v.local >= local_candidate_list.size() || v.remote >= remote_candidates.size()) return std::nullopt;
  // Uses the pair's local index, not sending_local as find_path does: the two can name different
  // candidates, as when a check sent from a host address reveals a reflexive one.
  const LocalCandidate& l = local_candidate_list[v.local];
  const RemoteCandidate& r = remote_candidates[v.remote];
  return ComponentPair{.local = l.address, .local_type = l.kind, .remote = r.address, .remote_type = r.kind};
}

// A datagram that cannot go out is dropped without telling the caller: a candidate index out of
// range, a relay that does not resolve and a refusal by the TURN client all end in a plain return.
void IceAgent::queue_transmit(size_t candidate, const SocketAddress& destination, Bytes bytes) {
  if (candidate >= local_candidate_list.size()) return;
  const LocalCandidate& local = local_candidate_list[candidate];
  if (local.kind != CandidateType::Relayed) {
    enqueue_transmit(IceTransmit{.bytes = std::move(bytes), .source = local.socket, .destination = destination});
    return;
  }
  if (!local.relay || *local.relay >= relays.size() || !relays[*local.relay].handle.shared()) return;
  const size_t r = *local.relay;
  const SocketAddress source = local.socket;
  feed_relay_transaction_ids(r);
  SharedTurnClient& shared = *relays[r].handle.shared();
  Bytes wrapped;
  if (!shared.send(destination, bytes, wrapped)) return;
  enqueue_transmit(IceTransmit{.bytes = std::move(wrapped),
                               .source = source,
                               .destination = shared.server_address(),
                               .via_stream = shared.uses_stream()});
}

namespace {

// The relay of host base `local` towards `server` over a host-carried stream,
// holding its allocation or still allocating.
std::optional<size_t> stream_relay(const IceAgentRecord& agent, const SocketAddress& local, const SocketAddress& server) {
  for (size_t r = 0; r < agent.relays.size(); ++r) {
    const IceRelay& relay = agent.relays[r];
    if (relay.base >= agent.host_bases.size() || agent.host_bases[relay.base].address != local) continue;
    if (relay.server != server || !relay.handle.shared()) continue;
    const SharedTurnClient& shared = *relay.handle.shared();
    if (!shared.uses_stream()) continue;
    // Allocating is accepted as well because the answer to the Allocate request arrives over this
    // same stream, before the client is Allocated. A settled relay whose client is not Allocated
    // is passed over and the search goes on.
    if (shared.state() == TurnState::Allocated || relay.state == RelayState::Allocating) return r;
  }
  return std::nullopt;
}

}  // namespace

// Only buffers the bytes. The caller then takes whole messages out with next_turn_stream_message
// until it returns false, and gives each to handle_turn_stream_message. False here means that no
// relay matched and the bytes were not taken.
bool IceAgent::turn_stream_append(const SocketAddress& local, const SocketAddress& server, ByteSpan bytes) {
  auto r = stream_relay(*this, local, server);
  if (!r) return false;
  relays[*r].handle.shared()->with_client([&](TurnClient& client) { client.stream_receive(bytes); });
  return true;
}

// True puts one whole message in out, false means that more bytes are needed or no relay matches,
// and an error means that the stream can no longer be split into messages. out changes only on
// true.
Result<bool, TurnStreamError> IceAgent::next_turn_stream_message(const SocketAddress& local,
                                                                 const SocketAddress& server, Bytes& out,
                                                                 Instant now) {
  auto r = stream_relay(*this, local, server);
  if (!r) return false;
  SharedTurnClient& shared = *relays[*r].handle.shared();
  auto cut = shared.with_client([&](TurnClient& client) -> Result<bool, TurnStreamError> {
    auto next = client.stream_buffer().next_message();
    if (!next) {
      client.close();
      return tl::unexpected(next.error());
    }
    if (!*next) return false;
    out.assign((*next)->begin(), (*next)->end());
    return true;
  });
  // Runs after with_client has returned: the mutex is not recursive, so locking the client again
  // from inside the callback would deadlock. By then the events of the close are in the users'
  // queues.
  if (!cut) poll_relay(*r, now);
  return cut;
}

ReceiveOutcome IceAgent::handle_turn_stream_message(const SocketAddress& local, const SocketAddress& server,
                                                    ByteSpan bytes, Instant now) {
  auto r = stream_relay(*this, local, server);
  if (!r) return ReceiveOutcome::not_mine();
  feed_relay_transaction_ids(*r);
  TurnInput input = relays[*r].handle.shared()->receive(bytes, now);
  return relay_input(*r, input, bytes, now);
}

// Goes through all relays instead of stopping at the first, since several can share one base and
// server. Unlike stream_relay it sets no condition on the allocation state.
void IceAgent::turn_stream_closed(const SocketAddress& local, const SocketAddress& server, Instant now) {
  for (size_t r = 0; r < relays.size(); ++r) {
    IceRelay& relay = relays[r];
    if (relay.base >= host_bases.size() || host_bases[relay.base].address != local || relay.server != server)
      continue;
    if (!relay.handle.shared() || !relay.handle.shared()->uses_stream()) continue;
    relay.handle.shared()->with_client([](TurnClient& client) { client.close(); });
    poll_relay(r, now);
  }
}

}  // namespace tovrek::nat
