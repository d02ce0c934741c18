// The agent's timer step and its deadline: gathering and relay upkeep,
// retransmission of checks, stream failure, nomination by the controlling
// agent, consent freshness and keepalives, relay release, held checks, and one
// paced transmission per Ta.
#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/ice/full/checks/consent.hpp"

namespace tovrek::nat {

namespace {

constexpr Duration kConsentCheckLife = Duration::from_secs(30);
constexpr Duration kMinConsentSpacing = Duration::from_secs(4);
constexpr Duration kRelayReleaseDelay = Duration::from_secs(3);
constexpr uint32_t kMaxCheckSends = 7;

bool pending_state(PairState s) {
  return s == PairState::Frozen || s == PairState::Waiting || s == PairState::InProgress;
}

uint32_t check_priority(uint16_t local_preference, uint16_t component) {
  return (110u << 24) | (static_cast<uint32_t>(local_preference) << 8) | (256u - std::min<uint16_t>(component, 256));
}

// The next consent check comes 0.8 to 1.2 consent intervals later, drawn from
// the check's transaction ID, and never sooner than 4 s.
Duration consent_spacing(Duration interval, const TransactionId& id) {
  const uint64_t r = load_be16(id.data());
  const uint64_t f = 800 + r * 400 / 65535;
  const uint64_t ms = interval.as_millis() > UINT64_MAX / 1200 ? UINT64_MAX / 1000 : interval.as_millis() * f / 1000;
  return std::max(Duration::from_millis(ms), kMinConsentSpacing);
}

std::optional<TransactionId> draw(std::deque<TransactionId>& pool) {
  if (pool.empty()) return std::nullopt;
  TransactionId id = pool.front();
  pool.pop_front();
  return id;
}

void earliest(std::optional<Instant>& best, std::optional<Instant> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

// Whether a relayed local candidate sends for a selected pair or a previous path.
bool relay_candidate_in_use(const IceAgent& agent, size_t candidate) {
  for (const IceStream& s : agent.streams) {
    for (const IceComponent& c : s.components) {
      if (c.selected && *c.selected < agent.valid_list.size() &&
          agent.valid_list[*c.selected].sending_local == candidate)
        return true;
    }
  }
  return std::any_of(agent.previous_paths.begin(), agent.previous_paths.end(),
                     [&](const PreviousPath& p) { return p.local_candidate == candidate; });
}

bool unused_relay(const IceAgent& agent, const IceRelay& relay) {
  return relay.state == RelayState::Settled && relay.candidate && !relay_candidate_in_use(agent, *relay.candidate);
}

std::optional<Instant> relay_release_deadline(const IceAgent& agent) {
  if (!agent.concluded_at) return std::nullopt;
  for (const IceRelay& relay : agent.relays)
    if (unused_relay(agent, relay)) return *agent.concluded_at + kRelayReleaseDelay;
  return std::nullopt;
}

}  // namespace

void lose_consent(IceAgent& agent, size_t s, uint16_t component_id, std::optional<size_t> previous) {
  if (previous) {
    if (*previous >= agent.previous_paths.size()) return;
    agent.previous_paths[*previous].consent_lost = true;
  } else {
    if (s >= agent.streams.size()) return;
    IceComponent* component = agent.streams[s].component(component_id);
    if (!component) return;
    component->consent_lost = true;
  }
  const bool prev = previous.has_value();
  std::erase_if(agent.checks, [&](const CheckTransaction& c) {
    return c.kind == CheckKind::Consent && c.previous == prev && c.stream == s && c.component == component_id;
  });
  agent.queue_event(IceEvent::consent_lost(s, component_id));
}

void IceAgent::stream_failure_test(size_t s, Instant now) {
  if (s >= streams.size()) return;
  const IceStream& stream = streams[s];
  if (stream.state != StreamState::Running || !stream.checks_enabled || !stream.fail_after || *stream.fail_after > now)
    return;
  if (!stream.triggered.empty()) return;
  for (const CandidatePair& p : check_list)
    if (p.stream == s && pending_state(p.state)) return;
  for (const CheckTransaction& c : checks)
    if (c.kind == CheckKind::Connectivity && c.stream == s && !c.abandoned) return;
  const bool all_valid = std::all_of(stream.components.begin(), stream.components.end(), [&](const IceComponent& c) {
    return std::any_of(valid_list.begin(), valid_list.end(), [&](const ValidPair& v) {
      return v.stream == s && v.component == c.id && !v.failed;
    });
  });
  if (!all_valid) fail_stream(s, now);
}

void IceAgent::fail_stream(size_t s, Instant now) {
  if (s >= streams.size() || streams[s].state == StreamState::Failed) return;
  IceStream& stream = streams[s];
  stream.state = StreamState::Failed;
  stream.triggered.clear();
  for (IceComponent& c : stream.components) {
    c.nominating.reset();
    c.consent_expires.reset();
  }
  for (CheckTransaction& c : checks) {
    if (c.kind == CheckKind::Connectivity && c.stream == s && !c.abandoned) {
      c.abandoned = true;
      c.deadline = now + c.rto * 16;
    }
  }
  for (const CandidatePair& p : check_list)
    if (p.stream == s && pending_state(p.state)) store_outcome(p.id, PathOutcome::of(PathOutcome::Kind::Unchecked));
  queue_event(IceEvent::stream_failed(s));
  run_conclusion_test(now);
}

namespace {

// Whether the pair may be checked now: its candidates resolve, and a relayed
// local candidate's TURN client holds a live permission for the peer.
bool may_check(const IceAgent& agent, const CandidatePair& p) {
  if (p.local >= agent.local_candidate_list.size() || p.remote >= agent.remote_candidates.size()) return false;
  const LocalCandidate& local = agent.local_candidate_list[p.local];
  if (local.kind != CandidateType::Relayed) return true;
  if (!local.relay || *local.relay >= agent.relays.size()) return false;
  const auto& shared = agent.relays[*local.relay].handle.shared();
  if (!shared) return false;
  const IpAddress peer = agent.remote_candidates[p.remote].address.ip();
  return shared->inspect([&](const TurnClient& client) { return client.has_live_permission(peer); });
}

}  // namespace

void IceAgent::handle_timeout(Instant now) {
  last_step_at = now;

  // 1. Gathering exchanges and the keepalives that hold their NAT bindings.
  for (size_t g = 0; g < gather_transactions.size(); ++g) {
    GatherTransaction& t = gather_transactions[g];
    if (t.transaction.deadline && *t.transaction.deadline <= now) {
      TransactionStep step = gather_transactions[g].transaction.handle_timeout(now);
      gather_transaction_done(g, GatherProgress{step}, now);
    }
    GatherTransaction& again = gather_transactions[g];
    if (!concluded_at && again.keepalive && again.refresh_at && *again.refresh_at <= now && !transaction_ids.empty()) {
      again.refresh_at.reset();
      TransactionStep step = again.transaction.start(*draw(transaction_ids), now);
      gather_transaction_done(g, GatherProgress{step}, now);
    }
  }

  // 2. Relays: their TURN clients' timers, and keepalives towards the servers.
  for (size_t r = 0; r < relays.size(); ++r) {
    if (!relays[r].handle.shared()) continue;
    auto due = relays[r].handle.shared()->next_deadline(relays[r].handle);
    if (due && *due <= now) {
      feed_relay_transaction_ids(r);
      relays[r].handle.shared()->handle_timeout(now);
      poll_relay(r, now);
    }
    IceRelay& relay = relays[r];
    if (!concluded_at && relay.state == RelayState::Settled && relay.candidate && relay.refresh_at &&
        *relay.refresh_at <= now && relay.base < host_bases.size() && !transaction_ids.empty()) {
      if (auto keepalive = build_keepalive_indication(*draw(transaction_ids))) {
        enqueue_transmit(IceTransmit{.bytes = std::move(*keepalive),
                                     .source = host_bases[relay.base].address,
                                     .destination = relay.server,
                                     .via_stream = relay.handle.shared() && relay.handle.shared()->uses_stream()});
      }
      relay.refresh_at = now + config.keepalive_interval;
    }
  }

  // 3. Gathering that ran out of time.
  if (gathering == GatheringState::Gathering && gathering_deadline && *gathering_deadline <= now)
    finish_gathering(now);

  // 4. Retransmissions and checks that give up.
  std::vector<TransactionId> due;
  for (const CheckTransaction& c : checks)
    if (c.deadline <= now) due.push_back(c.transaction_id);
  for (const TransactionId& id : due) {
    auto it = std::find_if(checks.begin(), checks.end(), [&](const CheckTransaction& c) { return c.transaction_id == id; });
    if (it == checks.end()) continue;
    if (it->kind == CheckKind::Consent || it->abandoned || it->sends >= kMaxCheckSends) {
      CheckTransaction ended = std::move(*it);
      *it = std::move(checks.back());
      checks.pop_back();
      if (ended.kind == CheckKind::Connectivity && !ended.abandoned)
        check_failed(ended.pair_id, ended.use_candidate, PathOutcome::of(PathOutcome::Kind::Unanswered), now);
      continue;
    }
    ++it->sends;
    it->deadline = it->sends >= kMaxCheckSends ? now + it->rto * 16 : now + it->rto * (uint64_t{1} << (it->sends - 1));
    queue_transmit(it->local_candidate, it->remote, it->request);
  }

  // 5. Streams that can no longer succeed.
  for (size_t s = 0; s < streams.size(); ++s) stream_failure_test(s, now);

  // 6. Nomination by the controlling agent.
  if (role == IceRole::Controlling && gathering == GatheringState::Gathered) {
    for (size_t s = 0; s < streams.size(); ++s) {
      IceStream& stream = streams[s];
      if (stream.state != StreamState::Running || !stream.checks_enabled) continue;
      for (IceComponent& component : stream.components) {
        if (component.selected || component.nominating || !component.first_valid_at) continue;
        const ValidPair* best = nullptr;
        for (const ValidPair& v : valid_list) {
          if (v.stream == s && v.component == component.id && !v.failed && (!best || v.priority >= best->priority))
            best = &v;
        }
        if (!best) continue;
        const bool better_pending = std::any_of(check_list.begin(), check_list.end(), [&](const CandidatePair& p) {
          return p.stream == s && p.component == component.id && p.priority > best->priority &&
                 pending_state(p.state);
        });
        if (better_pending && *component.first_valid_at + config.nomination_wait > now) continue;
        CandidatePair* pair = find_pair(best->pair);
        if (!pair) continue;
        pair->nominating = true;
        component.nominating = pair->id;
        if (std::find(stream.triggered.begin(), stream.triggered.end(), pair->id) == stream.triggered.end())
          stream.triggered.push_back(pair->id);
        arm_pacing(now);
      }
    }
  }

  // 7. Consent freshness and keepalives on every path.
  struct Path {
    size_t stream;
    uint16_t component;
    std::optional<size_t> previous;
  };
  std::vector<Path> paths;
  for (size_t s = 0; s < streams.size(); ++s)
    for (const IceComponent& c : streams[s].components)
      if (c.selected && c.consent_expires && !c.consent_lost) paths.push_back({s, c.id, std::nullopt});
  for (size_t p = 0; p < previous_paths.size(); ++p)
    if (!previous_paths[p].consent_lost) paths.push_back({previous_paths[p].stream, previous_paths[p].component, p});
  for (const Path& path : paths) {
    Instant expires, next_check, last_sent;
    size_t local = 0;
    SocketAddress remote;
    IceCredentials remote_credentials;
    std::string local_ufrag;
    if (path.previous) {
      const PreviousPath& p = previous_paths[*path.previous];
      expires = p.consent_expires;
      next_check = p.next_consent_check;
      last_sent = p.last_sent;
      local = p.local_candidate;
      remote = p.remote;
      remote_credentials = p.remote_credentials;
      local_ufrag = p.local_credentials.ufrag;
    } else {
      const IceComponent& c = *streams[path.stream].component(path.component);
      if (*c.selected >= valid_list.size() || !streams[path.stream].remote_credentials) continue;
      const ValidPair& v = valid_list[*c.selected];
      if (v.remote >= remote_candidates.size()) continue;
      expires = *c.consent_expires;
      next_check = c.next_consent_check.value_or(now);
      last_sent = c.last_sent.value_or(now);
      local = v.sending_local;
      remote = remote_candidates[v.remote].address;
      remote_credentials = *streams[path.stream].remote_credentials;
      local_ufrag = local_credentials.ufrag;
    }
    if (local >= local_candidate_list.size()) continue;
    auto set_last_sent = [&](Instant t) {
      if (path.previous) {
        previous_paths[*path.previous].last_sent = t;
      } else {
        streams[path.stream].component(path.component)->last_sent = t;
      }
    };
    if (expires <= now) {
      lose_consent(*this, path.stream, path.component, path.previous);
      continue;
    }
    if (next_check > now) {
      if (last_sent + config.keepalive_interval <= now && !transaction_ids.empty()) {
        if (auto keepalive = build_keepalive_indication(*draw(transaction_ids)))
          queue_transmit(local, remote, std::move(*keepalive));
        set_last_sent(now);
      }
      continue;
    }
    if (transaction_ids.empty()) continue;
    const TransactionId id = *draw(transaction_ids);
    const LocalCandidate& from = local_candidate_list[local];
    const uint32_t priority = check_priority(from.local_preference, path.component);
    auto request = build_check_request(id, remote_credentials, local_ufrag, priority, false,
                                       role == IceRole::Controlling, tie_breaker);
    if (!request) continue;
    queue_transmit(local, remote, std::move(*request));
    checks.push_back(CheckTransaction{.key = SecretBytes(remote_credentials.pwd.span()),
                                      .rto = kConsentCheckLife,
                                      .deadline = now + kConsentCheckLife,
                                      .remote = remote,
                                      .kind = CheckKind::Consent,
                                      .previous = path.previous.has_value(),
                                      .stream = path.stream,
                                      .local_candidate = local,
                                      .transaction_id = id,
                                      .priority = priority,
                                      .sends = 1,
                                      .component = path.component,
                                      .controlling = role == IceRole::Controlling});
    const Instant next = now + consent_spacing(config.consent_interval, id);
    if (path.previous) {
      previous_paths[*path.previous].next_consent_check = next;
    } else {
      streams[path.stream].component(path.component)->next_consent_check = next;
    }
    set_last_sent(now);
  }

  // 8. Relays nobody uses once every stream has concluded.
  if (auto release_at = relay_release_deadline(*this); release_at && *release_at <= now) {
    for (size_t r = 0; r < relays.size(); ++r) {
      if (!unused_relay(*this, relays[r]) || !relays[r].handle.shared()) continue;
      release_relay(r, now);
    }
  }

  // 9. Checks held for credentials that are now in force.
  serve_held_checks(now);

  // 10. One paced transmission.
  if (!next_check_at || *next_check_at > now) return;
  next_check_at.reset();
  bool sent = false;
  if (gathering == GatheringState::Gathering) {
    auto created = std::find_if(gather_transactions.begin(), gather_transactions.end(),
                                [](const GatherTransaction& t) { return t.state == GatherState::Created; });
    if (created != gather_transactions.end()) {
      if (transaction_ids.empty()) {
        next_check_at = now;
        return;
      }
      const size_t g = static_cast<size_t>(created - gather_transactions.begin());
      created->state = GatherState::InProgress;
      TransactionStep step = created->transaction.start(*draw(transaction_ids), now);
      gather_transaction_done(g, GatherProgress{step}, now);
      sent = true;
    } else {
      auto relay = std::find_if(relays.begin(), relays.end(),
                                [](const IceRelay& r) { return r.state == RelayState::Created && r.handle.shared(); });
      if (relay == relays.end()) return;
      const size_t r = static_cast<size_t>(relay - relays.begin());
      feed_relay_transaction_ids(r);
      SharedTurnClient& shared = *relays[r].handle.shared();
      const bool client_pool_empty =
          shared.inspect([](const TurnClient& c) { return c.transaction_id_room() == TurnClient::kPoolSize; });
      if (client_pool_empty) {
        next_check_at = now;
        return;
      }
      relays[r].state = shared.allocate(now) ? RelayState::Allocating : RelayState::Settled;
      poll_relay(r, now);
      sent = true;
    }
  } else if (gathering == GatheringState::Gathered && !streams.empty()) {
    if (transaction_ids.empty()) {
      next_check_at = now;
      return;
    }
    const size_t n = streams.size();
    for (size_t k = 0; k < n && !sent; ++k) {
      const size_t s = (next_stream + k) % n;
      IceStream& stream = streams[s];
      if (stream.state != StreamState::Running || !stream.checks_enabled || !stream.remote_credentials) continue;

      std::optional<uint32_t> chosen;
      std::deque<uint32_t> kept;
      for (uint32_t id : stream.triggered) {
        const CandidatePair* p = find_pair(id);
        if (!p || !(p->state == PairState::Waiting || p->nominating)) continue;
        if (!chosen && may_check(*this, *p)) {
          chosen = id;
        } else {
          kept.push_back(id);
        }
      }
      stream.triggered = std::move(kept);

      auto best_waiting = [&]() -> std::optional<uint32_t> {
        const CandidatePair* best = nullptr;
        for (const CandidatePair& p : check_list) {
          if (p.stream != s || p.state != PairState::Waiting || !may_check(*this, p)) continue;
          if (!best || p.priority > best->priority ||
              (p.priority == best->priority && p.component <= best->component))
            best = &p;
        }
        return best ? std::optional<uint32_t>(best->id) : std::nullopt;
      };
      if (!chosen) chosen = best_waiting();
      if (!chosen) {
        auto foundations_of = [&](const CandidatePair& p) {
          return std::make_pair(local_candidate_list[p.local].foundation, remote_candidates[p.remote].foundation);
        };
        for (size_t i = 0; i < check_list.size(); ++i) {
          CandidatePair& p = check_list[i];
          if (p.stream != s || p.state != PairState::Frozen || p.local >= local_candidate_list.size() ||
              p.remote >= remote_candidates.size())
            continue;
          auto f = foundations_of(p);
          const bool busy = std::any_of(check_list.begin(), check_list.end(), [&](const CandidatePair& q) {
            return (q.state == PairState::Waiting || q.state == PairState::InProgress) &&
                   q.local < local_candidate_list.size() && q.remote < remote_candidates.size() &&
                   foundations_of(q) == f;
          });
          if (!busy) p.state = PairState::Waiting;
        }
        chosen = best_waiting();
      }
      if (!chosen) continue;

      CandidatePair* pair = find_pair(*chosen);
      if (!pair) continue;
      const uint32_t pair_id = pair->id;
      abandon_checks(pair_id, now);
      pair = find_pair(pair_id);
      const TransactionId id = *draw(transaction_ids);
      const LocalCandidate& from = local_candidate_list[pair->local];
      const uint32_t priority = check_priority(from.local_preference, pair->component);
      const bool use_candidate = pair->nominating && role == IceRole::Controlling;
      auto request = build_check_request(id, *stream.remote_credentials, local_credentials.ufrag, priority,
                                         use_candidate, role == IceRole::Controlling, tie_breaker);
      if (!request) continue;
      const Duration rto = check_rto();
      pair->state = PairState::InProgress;
      const SocketAddress remote = remote_candidates[pair->remote].address;
      const size_t local = pair->local;
      const uint16_t component = pair->component;
      queue_transmit(local, remote, *request);
      checks.push_back(CheckTransaction{.request = std::move(*request),
                                        .key = SecretBytes(stream.remote_credentials->pwd.span()),
                                        .rto = rto,
                                        .deadline = now + rto,
                                        .remote = remote,
                                        .kind = CheckKind::Connectivity,
                                        .pair_id = pair_id,
                                        .stream = s,
                                        .local_candidate = local,
                                        .transaction_id = id,
                                        .priority = priority,
                                        .sends = 1,
                                        .component = component,
                                        .use_candidate = use_candidate,
                                        .controlling = role == IceRole::Controlling});
      next_stream = (s + 1) % n;
      sent = true;
    }
  }
  if (sent) {
    last_check_at = now;
    next_check_at = now + pacing;
  }
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> best;
  if (!held_checks.empty() && !pending_credentials) earliest(best, held_checks.front().arrival);
  if (gathering == GatheringState::Gathering) earliest(best, gathering_deadline);
  earliest(best, relay_release_deadline(*this));
  for (const GatherTransaction& t : gather_transactions) {
    earliest(best, t.transaction.deadline);
    if (!concluded_at && t.keepalive) earliest(best, t.refresh_at);
  }
  for (const IceRelay& relay : relays) {
    if (relay.handle.shared()) earliest(best, relay.handle.shared()->next_deadline(relay.handle));
    if (!concluded_at && relay.state == RelayState::Settled && relay.candidate) earliest(best, relay.refresh_at);
  }
  for (const CheckTransaction& c : checks) earliest(best, c.deadline);
  for (size_t s = 0; s < streams.size(); ++s) {
    const IceStream& stream = streams[s];
    if (stream.state != StreamState::Running) continue;
    for (const IceComponent& c : stream.components) {
      if (role == IceRole::Controlling && !c.selected && !c.nominating && c.first_valid_at)
        earliest(best, *c.first_valid_at + config.nomination_wait);
    }
    if (stream.checks_enabled && stream.fail_after) {
      // A stream past its failure time that is still busy is looked at again
      // once a pacing interval after the last step, not at every call.
      Instant at = *stream.fail_after;
      if (last_step_at && *last_step_at >= at) at = *last_step_at + pacing;
      earliest(best, at);
    }
  }
  for (const IceStream& stream : streams) {
    for (const IceComponent& c : stream.components) {
      if (!c.selected || !c.consent_expires || c.consent_lost) continue;
      earliest(best, c.consent_expires);
      earliest(best, c.next_consent_check);
      if (c.last_sent) earliest(best, *c.last_sent + config.keepalive_interval);
    }
  }
  for (const PreviousPath& p : previous_paths) {
    if (p.consent_lost) continue;
    earliest(best, p.consent_expires);
    earliest(best, p.next_consent_check);
    earliest(best, p.last_sent + config.keepalive_interval);
  }
  earliest(best, next_check_at);
  return best;
}

}  // namespace tovrek::nat
