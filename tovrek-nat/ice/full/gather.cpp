// Gathering: the host candidates, the server-reflexive candidates learned from
// STUN servers, TURN allocations and the stack's own mappings, the relayed
// candidates of the agent's relays, and the end of gathering.
#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

bool same_family(const SocketAddress& a, const SocketAddress& b) { return a.ip().family() == b.ip().family(); }

bool allocation_may_fall_back(const TurnClientError& e) {
  return e.kind == TurnClientError::Kind::AllocationQuota || e.kind == TurnClientError::Kind::InsufficientCapacity;
}

// The unspecified address of `of`'s family, port 9 (the discard port), for a
// relayed candidate whose allocation named no mapped address.
SocketAddress unspecified_related(const SocketAddress& of) {
  IpAddress ip = of.ip().is_v4() ? IpAddress::v4_unspecified() : IpAddress::v6({});
  return SocketAddress(ip, 9);
}

}  // namespace

// Gathering ends once every exchange is done and every relay settled.
void IceAgent::end_of_gathering_test(Instant now) {
  if (gathering != GatheringState::Gathering) return;
  bool transactions_done = std::all_of(gather_transactions.begin(), gather_transactions.end(),
                                       [](const GatherTransaction& t) { return t.state == GatherState::Done; });
  bool relays_settled = std::all_of(relays.begin(), relays.end(), [](const IceRelay& r) {
    return r.state == RelayState::Settled || r.state == RelayState::Released;
  });
  if (transactions_done && relays_settled) finish_gathering(now);
}

std::string IceAgent::foundation(CandidateType kind, const IpAddress& base, std::optional<IpAddress> server,
                                 uint8_t transport) {
  return lookup_foundation(foundations, FoundationKey{kind, base, server, transport});
}

Result<void, IceError> IceAgent::start_gathering(Instant now) {
  if (gathering != GatheringState::NotStarted) return make_unexpected(IceError::AlreadyStarted);
  gathering = GatheringState::Gathering;

  const size_t S = config.stun_servers.size();
  const size_t T = config.turn_servers.size();
  uint64_t n = 0;
  for (const HostBase& base : host_bases) {
    for (const SocketAddress& server : config.stun_servers)
      if (same_family(server, base.address)) n += 1;
    for (const IceTurnServer& server : config.turn_servers)
      if (same_family(server.address, base.address)) n += 2;
  }
  const Duration rto = gathering_rto(pacing, n);

  for (size_t b = 0; b < host_bases.size(); ++b) {
    const HostBase base = host_bases[b];
    const uint16_t L = base.local_preference;
    LocalCandidate host;
    host.foundation = foundation(CandidateType::Host, base.address.ip(), std::nullopt, 0);
    host.address = base.address;
    host.priority = candidate_priority(CandidateType::Host, L, base.component);
    host.component = base.component;
    host.kind = CandidateType::Host;
    host.base = base.address;
    host.socket = base.address;
    host.stream = base.stream;
    host.local_preference = L;
    local_candidate_list.push_back(std::move(host));

    // Positions count servers of both families, so the preferences of one
    // server stay the same whichever bases it serves.
    for (size_t j = 0; j < S; ++j) {
      const SocketAddress& server = config.stun_servers[j];
      if (!same_family(server, base.address)) continue;
      GatherTransaction t;
      t.transaction = StunTransaction(rto, kGatherRc, kGatherRm, true);
      t.server = server;
      t.base = b;
      t.local_preference = lower_preference(L, j + 1);
      gather_transactions.push_back(std::move(t));
    }
    for (size_t k = 0; k < T; ++k) {
      const IceTurnServer& server = config.turn_servers[k];
      if (!same_family(server.address, base.address)) continue;
      TurnSettings settings;
      settings.stream = server.transport != IceTurnTransport::Udp;
      settings.username = server.username;
      settings.password = server.password;
      settings.rto = rto;
      settings.rc = kGatherRc;
      settings.rm = kGatherRm;
      auto shared = SharedTurnClient::create(server.address, TurnClient(std::move(settings)));
      IceRelay relay;
      relay.server = server.address;
      relay.handle = shared->add_user();
      relay.base = b;
      relay.relayed_preference = lower_preference(L, S + 1 + k);
      relay.reflexive_preference = lower_preference(L, S + 1 + k + T);
      relays.push_back(std::move(relay));
    }
  }

  gathering_deadline = now + config.gathering_timeout;
  if (gather_transactions.empty() && relays.empty()) {
    finish_gathering(now);
  } else {
    arm_pacing(now);
  }
  return {};
}

Result<size_t, IceError> IceAgent::gathering_base(size_t stream, uint16_t component,
                                                  const SocketAddress& base) const {
  if (stream >= streams.size()) return make_unexpected(IceError::UnknownStream);
  if (streams[stream].remote_credentials) return make_unexpected(IceError::AlreadyPaired);
  if (gathering == GatheringState::NotStarted) return make_unexpected(IceError::UnknownBase);
  auto it = std::find_if(host_bases.begin(), host_bases.end(), [&](const HostBase& b) {
    return b.stream == stream && b.component == component && b.address == base;
  });
  if (it == host_bases.end()) return make_unexpected(IceError::UnknownBase);
  return static_cast<size_t>(it - host_bases.begin());
}

Result<void, IceError> IceAgent::add_server_reflexive(size_t stream, uint16_t component, const SocketAddress& base,
                                                      const SocketAddress& mapped, std::optional<SocketAddress> server) {
  auto b = gathering_base(stream, component, base);
  if (!b) return make_unexpected(b.error());
  uint64_t below = uint64_t{config.stun_servers.size()} + 2 * uint64_t{config.turn_servers.size()} + 1;
  std::optional<IpAddress> server_ip;
  if (server) server_ip = server->ip();
  insert_server_reflexive(*b, mapped, server_ip, lower_preference(host_bases[*b].local_preference, below));
  return {};
}

void IceAgent::insert_server_reflexive(size_t b, const SocketAddress& mapped, std::optional<IpAddress> server,
                                       uint16_t local_preference) {
  if (b >= host_bases.size()) return;
  const HostBase base = host_bases[b];
  const uint32_t priority = candidate_priority(CandidateType::ServerReflexive, local_preference, base.component);
  std::string found = foundation(CandidateType::ServerReflexive, base.address.ip(), server, 0);
  for (LocalCandidate& c : local_candidate_list) {
    if (c.stream != base.stream || c.component != base.component || c.address != mapped || c.base != base.address)
      continue;
    // A host candidate on an unmapped address, or an equal or better
    // server-reflexive one, stays as it is.
    if (c.kind == CandidateType::ServerReflexive && c.priority < priority) {
      c.priority = priority;
      c.foundation = std::move(found);
      c.local_preference = local_preference;
    }
    return;
  }
  LocalCandidate c;
  c.foundation = std::move(found);
  c.address = mapped;
  c.related_address = base.address;
  c.priority = priority;
  c.component = base.component;
  c.kind = CandidateType::ServerReflexive;
  c.base = base.address;
  c.socket = base.address;
  c.stream = base.stream;
  c.local_preference = local_preference;
  local_candidate_list.push_back(std::move(c));
}

void IceAgent::add_relayed_candidate(size_t r, const SocketAddress& relayed, std::optional<SocketAddress> mapped) {
  if (r >= relays.size() || relays[r].base >= host_bases.size() || !relays[r].handle.shared()) return;
  const HostBase base = host_bases[relays[r].base];
  const SocketAddress server = relays[r].server;
  const bool stream = relays[r].handle.shared()->uses_stream();
  bool on_host = std::any_of(local_candidate_list.begin(), local_candidate_list.end(), [&](const LocalCandidate& c) {
    return c.kind == CandidateType::Host && c.address == relayed;
  });
  if (!on_host) {
    LocalCandidate c;
    c.relay = r;
    c.foundation = foundation(CandidateType::Relayed, relayed.ip(), server.ip(), stream ? 1 : 0);
    c.address = relayed;
    c.related_address = mapped.value_or(unspecified_related(relayed));
    c.priority = candidate_priority(CandidateType::Relayed, relays[r].relayed_preference, base.component);
    c.component = base.component;
    c.kind = CandidateType::Relayed;
    c.base = relayed;
    c.socket = base.address;
    c.stream = base.stream;
    c.local_preference = relays[r].relayed_preference;
    relays[r].candidate = local_candidate_list.size();
    local_candidate_list.push_back(std::move(c));
  }
  // Over a host-carried stream the mapped address is the stream's, of no use
  // to UDP media.
  if (!stream && mapped) insert_server_reflexive(relays[r].base, *mapped, server.ip(), relays[r].reflexive_preference);
}

void IceAgent::gather_transaction_done(size_t index, const GatherProgress& progress, Instant now) {
  if (index >= gather_transactions.size()) return;
  auto failed = [&] {
    GatherTransaction& t = gather_transactions[index];
    if (t.state == GatherState::InProgress) t.state = GatherState::Done;
    t.refresh_at.reset();
    if (t.keepalive) t.refresh_at = now + config.keepalive_interval;
  };
  if (const auto* step = std::get_if<TransactionStep>(&progress)) {
    switch (step->kind) {
      case TransactionStep::Kind::Retransmit: {
        const GatherTransaction& t = gather_transactions[index];
        if (t.base < host_bases.size())
          enqueue_transmit(IceTransmit{t.transaction.request, host_bases[t.base].address, t.server, false});
        break;
      }
      case TransactionStep::Kind::Idle: break;
      case TransactionStep::Kind::Failed: failed(); break;
    }
  } else {
    const auto& outcome = std::get<TransactionOutcome>(progress);
    switch (outcome.kind) {
      case TransactionOutcome::Kind::Ignored: break;
      case TransactionOutcome::Kind::Failed: failed(); break;
      case TransactionOutcome::Kind::Mapped: {
        GatherTransaction& t = gather_transactions[index];
        if (t.state == GatherState::InProgress) {
          t.state = GatherState::Done;
          t.keepalive = true;
          size_t base = t.base;
          IpAddress server = t.server.ip();
          uint16_t preference = t.local_preference;
          insert_server_reflexive(base, outcome.mapped, server, preference);
        }
        gather_transactions[index].refresh_at = now + config.keepalive_interval;
        break;
      }
    }
  }
  end_of_gathering_test(now);
}

void IceAgent::poll_relay(size_t r, Instant now) {
  if (r >= relays.size()) return;
  std::shared_ptr<SharedTurnClient> shared = relays[r].handle.shared();
  if (!shared) return;
  const bool stream = shared->uses_stream();
  const SocketAddress source =
      relays[r].base < host_bases.size() ? host_bases[relays[r].base].address : SocketAddress{};
  while (auto bytes = shared->poll_transmit())
    enqueue_transmit(IceTransmit{std::move(*bytes), source, relays[r].server, stream});

  shared->fan_out(std::nullopt);
  while (auto event = shared->take_event(relays[r].handle)) {
    IceRelay& relay = relays[r];
    switch (event->kind) {
      case TurnEvent::Kind::Allocated:
        if (relay.state == RelayState::Allocating && gathering == GatheringState::Gathering) {
          relay.state = RelayState::Settled;
          relay.refresh_at = now + config.keepalive_interval;
          add_relayed_candidate(r, event->relayed, event->mapped);
        } else {
          // Too late for gathering: the allocation is given back at once.
          feed_relay_transaction_ids(r);
          shared->release_user(relay.handle, now);
          relay.state = RelayState::Released;
          relay.refresh_at.reset();
          while (auto bytes = shared->poll_transmit())
            enqueue_transmit(IceTransmit{std::move(*bytes), source, relay.server, stream});
        }
        break;
      case TurnEvent::Kind::Failed:
        relay.refresh_at.reset();
        if (relay.state == RelayState::Released) break;
        if (relay.state == RelayState::Allocating) {
          relay.outcome = RelayOutcome{RelayOutcome::Kind::AllocationRefused, event->error};
          relay.state = RelayState::Settled;
          if (gathering == GatheringState::Gathering && allocation_may_fall_back(event->error)) {
            // The server still tells this base its mapped address.
            GatherTransaction t;
            t.transaction = StunTransaction(kGatherFallbackRto, kGatherRc, kGatherRm, true);
            t.server = relay.server;
            t.base = relay.base;
            t.local_preference = relay.reflexive_preference;
            gather_transactions.push_back(std::move(t));
            arm_pacing(now);
          }
        } else {
          relay.outcome = RelayOutcome{RelayOutcome::Kind::AllocationLost, event->error};
          relay.state = RelayState::Settled;
        }
        break;
      case TurnEvent::Kind::PermissionFailed:
        if (relay.candidate) {
          for (size_t n = 0; n < check_list.size(); ++n) {
            const CandidatePair& pair = check_list[n];
            if (pair.local != *relay.candidate || pair.remote >= remote_candidates.size()) continue;
            if (pair.state != PairState::Frozen && pair.state != PairState::Waiting) continue;
            if (remote_candidates[pair.remote].address.ip() != event->address) continue;
            check_list.set_state(n, PairState::Failed);
            store_outcome(pair.id, PathOutcome::relay(event->error));
          }
          // Checks through the relay may go again elsewhere; streams left
          // with nothing to check are failed by the timer step's exhaustion test.
          arm_pacing(now);
        }
        break;
      case TurnEvent::Kind::PermissionInstalled: arm_pacing(now); break;
      default: break;
    }
  }
  end_of_gathering_test(now);
}

void IceAgent::finish_gathering(Instant now) {
  gathering = GatheringState::Gathered;
  gathering_deadline.reset();
  for (GatherTransaction& t : gather_transactions) {
    if (t.state == GatherState::Done) continue;
    // Abandoned: an idle transaction that is never run again.
    t.transaction = StunTransaction(kGatherFallbackRto, kGatherRc, kGatherRm, true);
    t.state = GatherState::Done;
  }
  for (IceRelay& r : relays)
    if (r.state == RelayState::Created || r.state == RelayState::Allocating) r.state = RelayState::Settled;
  queue_event(IceEvent::of(IceEvent::Kind::GatheringDone));
  for (size_t s = 0; s < streams.size(); ++s) {
    if (!streams[s].remote_credentials) continue;
    request_relay_permissions(s, now);
    form_check_list(s, now);
    replay_early_checks(s, now);
  }
}

}  // namespace tovrek::nat
