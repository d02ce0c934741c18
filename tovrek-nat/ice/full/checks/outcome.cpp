// What the agent makes of the outcome of its own checks: valid pairs (with a
// peer-reflexive local candidate for a new mapped address), failed pairs and
// streams, role conflicts, consent refreshed or withdrawn, and the selection
// of a component's path.
#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

// Counted from the moment a pair is selected and again from each accepted consent response.
constexpr Duration kConsentLifetime = Duration::from_secs(30);

}  // namespace

// Turns a successful check into a valid pair. The mapped address in the response decides the valid
// pair's local candidate, which can differ from the one the check left from. The checked pair is
// then marked Succeeded, similar Frozen pairs are released, and the valid pair is selected if
// either side nominated it.
void IceAgent::check_succeeded(const CheckTransaction& check, const StunMessage& response, Instant now) {
  std::optional<SocketAddress> mapped = response.xor_mapped_address();
  if (!mapped) {
    check_failed(check.pair_id, check.use_candidate, PathOutcome::of(PathOutcome::Kind::NoMappedAddress), now);
    return;
  }
  clear_outcome(check.pair_id);
  const CandidatePair* checked = find_pair(check.pair_id);
  // The pair may have left the list while its check was outstanding, for example when another pair
  // of the component was selected. Such a success has no further effect.
  if (!checked || checked->local >= local_candidate_list.size() || checked->remote >= remote_candidates.size()) return;
  const size_t s = checked->stream;
  const uint16_t component_id = checked->component;
  const size_t remote = checked->remote;
  const size_t sending = check.local_candidate < local_candidate_list.size() ? check.local_candidate : checked->local;

  std::optional<size_t> mapped_local;
  for (size_t i = 0; i < local_candidate_list.size(); ++i) {
    const LocalCandidate& c = local_candidate_list[i];
    // The address must match within the same stream and component, so a candidate of another
    // component is not taken for this one.
    if (c.stream == s && c.component == component_id && c.address == *mapped) {
      mapped_local = i;
      break;
    }
  }
  if (!mapped_local) {
    // Limits how many candidates responses can add. With max_pairs at 100 and two host bases,
    // nothing is learned once the list holds 102; the sending candidate then stands in for the
    // mapped one.
    if (local_candidate_list.size() < config.max_pairs + host_bases.size()) {
      const LocalCandidate from = local_candidate_list[sending];
      LocalCandidate learned;
      learned.foundation = foundation(CandidateType::PeerReflexive, from.base.ip(), std::nullopt, 0);
      learned.address = *mapped;
      learned.priority = check.priority;
      learned.component = component_id;
      learned.kind = CandidateType::PeerReflexive;
      learned.base = from.base;
      learned.socket = from.socket;
      learned.stream = s;
      // Bits 8 to 23 of a candidate priority hold the local preference. Priority 1862270975 is
      // 0x6EFFFFFF; shifted right by 8 it is 0x6EFFFF, and the cast keeps 0xFFFF, or 65535.
      learned.local_preference = static_cast<uint16_t>(check.priority >> 8);
      local_candidate_list.push_back(std::move(learned));
      mapped_local = local_candidate_list.size() - 1;
    } else {
      mapped_local = sending;
    }
  }

  std::optional<size_t> valid = valid_list.find(s, component_id, *mapped_local, remote);
  // The twin is the check list's own pair for the mapped candidate. It is the checked pair itself
  // when the mapped address is that pair's local candidate.
  std::optional<size_t> twin = find_pair_index(s, *mapped_local, remote);
  if (valid) {
    // A repeated success reuses the existing valid pair and lifts an earlier failed mark, so no
    // duplicate is added.
    valid_list.set_failed(*valid, false);
  } else {
    // Without a twin the priority is computed from both candidates. With local 100 and remote 200
    // it is 100 × 2^32 + 400 when controlling and 100 × 2^32 + 401 when controlled.
    uint64_t priority = twin ? check_list[*twin].priority
                             : pair_priority(role, local_candidate_list[*mapped_local].priority,
                                             remote_candidates[remote].priority);
    valid = valid_list.push_back(ValidPair{.stream = s,
                                           .local = *mapped_local,
                                           .remote = remote,
                                           .sending_local = sending,
                                           .priority = priority,
                                           .pair = check.pair_id,
                                           .component = component_id});
  }

  const size_t at = *check_list.position(check.pair_id);
  // Read before succeed clears the flag, because the selection below still depends on it.
  const bool peer_nominated = check_list[at].nominate_on_success;
  auto succeed = [&](size_t n) {
    check_list.set_state(n, PairState::Succeeded);
    check_list.update(n, [&](CandidatePair& p) {
      p.valid = *valid;
      p.nominating = false;
      p.nominate_on_success = false;
    });
  };
  succeed(at);
  if (twin) succeed(*twin);

  // Every Frozen pair of any stream with the same two foundations.
  for (size_t n : check_list.frozen_alike(at)) check_list.set_state(n, PairState::Waiting);

  // Set only once per component: the nomination wait runs from the first valid pair, and later
  // successes must not extend it.
  if (IceComponent* component = streams[s].component(component_id); component && !component->first_valid_at)
    component->first_valid_at = now;

  // Either this agent's check carried the nomination, or the peer nominated the pair while its
  // check was still running.
  if (check.use_candidate || (role == IceRole::Controlled && peer_nominated)) select_valid_pair(*valid, now);

  stream_failure_test(s, now);
  arm_pacing(now);
}

// An ordinary failure only leads to the stream failure test, while a failed nomination by either
// side fails the whole stream. The outcome is stored even if the pair has already left the list.
void IceAgent::check_failed(uint32_t pair_id, bool use_candidate, const PathOutcome& outcome, Instant now) {
  store_outcome(pair_id, outcome);
  const std::optional<size_t> at = check_list.position(pair_id);
  if (!at) return;
  const bool peer_nominated = check_list[*at].nominate_on_success;
  check_list.set_state(*at, PairState::Failed);
  check_list.update(*at, [](CandidatePair& p) {
    p.nominating = false;
    p.nominate_on_success = false;
  });
  const CandidatePair* pair = &check_list[*at];
  const size_t s = pair->stream;
  if (!use_candidate && !peer_nominated) {
    stream_failure_test(s, now);
  } else {
    // A failed nomination cannot be retried on another pair: the stream fails.
    if (pair->valid && *pair->valid < valid_list.size()) valid_list.set_failed(*pair->valid, true);
    if (s < streams.size()) {
      if (IceComponent* component = streams[s].component(pair->component)) component->nominating.reset();
    }
    fail_stream(s, now);
  }
  arm_pacing(now);
}

// Switches only if the agent still holds the role the check was sent in. If two checks sent as
// controlling both report a conflict, the first makes the agent controlled and the second changes
// nothing; otherwise it would switch the role back.
void IceAgent::switch_role_on_conflict(const CheckTransaction& check) {
  const IceRole sent_as = check.controlling ? IceRole::Controlling : IceRole::Controlled;
  if (role != sent_as) return;
  // The new tie-breaker is the first eight bytes of an unused transaction ID, or of the check's
  // own ID when none is left.
  TransactionId drawn = check.transaction_id;
  if (!transaction_ids.empty()) {
    drawn = transaction_ids.front();
    transaction_ids.pop_front();
  }
  tie_breaker = load_be64(drawn.data());
  set_role(role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
}

void IceAgent::role_conflict(const CheckTransaction& check, Instant now) {
  switch_role_on_conflict(check);
  // Looked up after the role switch, since pair priorities depend on the role and a sort moves
  // positions.
  const std::optional<size_t> at = check_list.position(check.pair_id);
  if (!at) return;
  check_list.set_state(*at, PairState::Waiting);
  const CandidatePair* pair = &check_list[*at];
  if (pair->stream < streams.size()) {
    // The pair is queued to be checked again in the new role, and at most once.
    auto& triggered = streams[pair->stream].triggered;
    if (std::find(triggered.begin(), triggered.end(), pair->id) == triggered.end()) triggered.push_back(pair->id);
  }
  arm_pacing(now);
}

// Applies a consent response to the path its check was sent on. A success renews consent, a 403
// withdraws it at once, and a 487 leads to a role switch. Other errors leave the expiry running,
// and a response that is not symmetric changes nothing.
void IceAgent::consent_response(const CheckTransaction& check, bool symmetric, const StunMessage& response,
                                Instant now) {
  if (!symmetric) return;
  Instant* expires = nullptr;
  std::optional<size_t> previous;
  if (!check.previous) {
    if (check.stream >= streams.size()) return;
    IceComponent* component = streams[check.stream].component(check.component);
    if (!component || !component->selected || component->consent_lost || !component->consent_expires) return;
    if (*component->selected >= valid_list.size()) return;
    const ValidPair& v = valid_list[*component->selected];
    // The selection may have moved to another pair since the check was sent. An answer from the
    // old path must not renew consent for the new one.
    if (v.sending_local != check.local_candidate || v.remote >= remote_candidates.size() ||
        remote_candidates[v.remote].address != check.remote)
      return;
    expires = &*component->consent_expires;
  } else {
    // The check records only that it belongs to a previous path, not which one, so the path is
    // found by stream, component, candidate and address.
    for (size_t p = 0; p < previous_paths.size(); ++p) {
      PreviousPath& path = previous_paths[p];
      if (path.stream == check.stream && path.component == check.component &&
          path.local_candidate == check.local_candidate && path.remote == check.remote && !path.consent_lost) {
        previous = p;
        expires = &path.consent_expires;
        break;
      }
    }
    if (!expires) return;
  }
  if (response.stun_class() == StunClass::SuccessResponse) {
    *expires = now + kConsentLifetime;
    // The path's deadline was computed from the old expiry. An answer at 12 s moves the expiry to
    // 42 s, and the deadline has to follow.
    refresh_path(previous ? PathKey{.previous = true, .index = *previous}
                          : PathKey{.index = check.stream, .component = check.component});
    return;
  }
  // A response without an error code counts as 0, which matches neither case below.
  uint16_t code = response.error_code() ? response.error_code()->code : 0;
  if (code == 487) {
    switch_role_on_conflict(check);
  } else if (code == 403) {
    lose_consent(check.stream, check.component, previous);
  }
}

// Makes a valid pair its component's path, starts its consent times, and completes the stream once
// each component has a path. A pair marked failed or a failed stream is refused.
void IceAgent::select_valid_pair(size_t v, Instant now) {
  if (v >= valid_list.size()) return;
  const size_t s = valid_list[v].stream;
  if (s >= streams.size() || streams[s].state == StreamState::Failed || valid_list[v].failed) return;
  valid_list.set_nominated(v);
  const uint16_t component_id = valid_list[v].component;
  IceComponent* component = streams[s].component(component_id);
  if (!component) return;
  // Only a strictly higher priority replaces the current selection. Nominating the selected pair
  // again therefore stops here and does not renew its consent.
  if (component->selected && *component->selected < valid_list.size() &&
      valid_list[*component->selected].priority >= valid_list[v].priority)
    return;
  const bool first = !component->selected.has_value();
  component->selected = v;
  component->nominating.reset();
  // A new selection starts with full consent, and its first consent check comes one interval
  // later. These times must be set before refresh_paths reads them.
  component->consent_expires = now + kConsentLifetime;
  component->next_consent_check = now + config.consent_interval;
  component->last_sent = now;
  component->consent_lost = false;

  // The first selection ends checking for the component: Succeeded pairs stay without their
  // nomination flags, and the rest leave the list. Their ids are collected first, because
  // positions shift when pairs are erased.
  if (first) {
    std::vector<uint32_t> losing;
    for (size_t n = 0; n < check_list.size(); ++n) {
      const CandidatePair& p = check_list[n];
      if (p.stream != s || p.component != component_id) continue;
      if (p.state == PairState::Succeeded) {
        check_list.update(n, [](CandidatePair& q) {
          q.nominating = false;
          q.nominate_on_success = false;
        });
      } else {
        losing.push_back(p.id);
      }
    }
    for (uint32_t id : losing) {
      abandon_checks(id, now);
      store_outcome(id, PathOutcome::of(PathOutcome::Kind::Superseded));
    }
    check_list.erase_if([&](const CandidatePair& p) {
      return std::find(losing.begin(), losing.end(), p.id) != losing.end();
    });
    // The triggered queue names pairs by id, so the ids of removed pairs have to go too.
    std::erase_if(streams[s].triggered,
                  [&](uint32_t id) { return std::find(losing.begin(), losing.end(), id) != losing.end(); });
  }

  const ValidPair& chosen = valid_list[v];
  if (chosen.sending_local < local_candidate_list.size()) {
    const LocalCandidate& sending = local_candidate_list[chosen.sending_local];
    // When the path sends through a relay, the chosen remote address is added to that relay as a
    // peer.
    if (sending.kind == CandidateType::Relayed && sending.relay && *sending.relay < relays.size() &&
        relays[*sending.relay].handle.shared() && chosen.remote < remote_candidates.size()) {
      const size_t r = *sending.relay;
      feed_relay_transaction_ids(r);
      relays[r].handle.shared()->add_peer(relays[r].handle, remote_candidates[chosen.remote].address, now);
      poll_relay(r, now);
    }
  }

  // The new path replaces those kept across a restart for this component. Erasing them shifts the
  // positions of the others, which is why the deadlines are then rebuilt for all paths.
  std::erase_if(previous_paths,
                [&](const PreviousPath& p) { return p.stream == s && p.component == component_id; });
  refresh_paths();

  // Reports the mapped local candidate of the valid pair, not the one its checks leave from.
  auto path_selected = [&](const IceComponent& c) {
    if (!c.selected || *c.selected >= valid_list.size()) return;
    const ValidPair& p = valid_list[*c.selected];
    if (p.local >= local_candidate_list.size() || p.remote >= remote_candidates.size()) return;
    const LocalCandidate& l = local_candidate_list[p.local];
    const RemoteCandidate& r = remote_candidates[p.remote];
    queue_event(IceEvent::path_selected(s, l.address, r.address, l.kind, r.kind, c.id));
  };
  IceStream& stream = streams[s];
  // A stream already complete reports just the changed component. Otherwise the events wait until
  // the last component is selected: with two components, the first selection reports nothing and
  // the second reports both.
  if (stream.state == StreamState::Completed) {
    if (const IceComponent* c = stream.component(component_id)) path_selected(*c);
  } else if (stream.state == StreamState::Running &&
             std::all_of(stream.components.begin(), stream.components.end(),
                         [](const IceComponent& c) { return c.selected.has_value(); })) {
    stream.state = StreamState::Completed;
    stream.triggered.clear();
    for (const IceComponent& c : stream.components) path_selected(c);
  }
  run_conclusion_test(now);
}

}  // namespace tovrek::nat
