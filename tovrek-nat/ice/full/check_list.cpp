/*
 * Builds and prunes the agent's list of candidate pairs and feeds incoming checks into it.
 * form_check_list pairs one stream's local and remote candidates, applies the pair limit, picks
 * the pairs that start Waiting and enables checks for the stream. Incoming checks go through
 * take_check, which holds them in early_checks until gathering is done and the stream's checks are
 * enabled, and otherwise passes them to process_check. Held checks must therefore be replayed
 * after form_check_list, or they go back into the queue. Pairs name candidates by position, so the
 * candidate lists must not be reordered.
 */
#include "tovrek-nat/ice/full/check_list.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

// With both priorities capped at 31 bits, twice the larger plus the tie bit is at most 0xFFFFFFFF,
// so it never carries into the upper half, which holds the smaller one.
constexpr uint32_t kPriorityCap = 0x7FFFFFFF;

bool is_v6_link_local(const IpAddress& ip) {
  if (!ip.is_v6()) return false;
  const auto& b = ip.v6_octets();
  // Matches fe80::/10: the mask keeps the top two bits of the second octet, so 0xBF still matches
  // and 0xC0 does not.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

}  // namespace

std::string to_string(PairState state) {
  switch (state) {
    case PairState::Frozen: return "frozen";
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "in progress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "unknown";
}

// True until the pair has an outcome, that is, until it is Succeeded or Failed.
bool pending_state(PairState s) {
  return s == PairState::Frozen || s == PairState::Waiting || s == PairState::InProgress;
}

// The controlling side's priority is g whichever agent computes it, so both agents get the same
// number. Controlling with local 3 and remote 2 gives 2 × 2^32 + 6 + 1 = 8589934599, and so does
// controlled with local 2 and remote 3.
uint64_t pair_priority(IceRole role, uint32_t local_priority, uint32_t remote_priority) {
  uint32_t g = role == IceRole::Controlling ? local_priority : remote_priority;
  uint32_t d = role == IceRole::Controlling ? remote_priority : local_priority;
  uint64_t g_capped = std::min(g, kPriorityCap);
  uint64_t d_capped = std::min(d, kPriorityCap);
  return (std::min(g_capped, d_capped) << 32) + 2 * std::max(g_capped, d_capped) + (d < g_capped ? 1 : 0);
}

// Empty when either position lies outside its candidate list.
std::optional<PairTable::Foundations> IceAgentRecord::foundations_of(const CandidatePair& p) const {
  if (p.local >= local_candidate_list.size() || p.remote >= remote_candidates.size()) return std::nullopt;
  return PairTable::Foundations(local_candidate_list[p.local].foundation, remote_candidates[p.remote].foundation);
}

const CandidatePair* IceAgent::find_pair(uint32_t id) const { return check_list.find(id); }

// The returned position is good only until the list is next sorted or pruned; code that does
// either in between must keep the pair's id and look it up again.
std::optional<size_t> IceAgent::find_pair_index(size_t stream, size_t local, size_t remote) const {
  return check_list.position(stream, local, remote);
}

void IceAgent::sort_check_list() { check_list.sort(); }

// Does nothing unless the stream is Running and the peer's credentials are known. It can run again
// for the same stream: pairs already in the list are kept as they are and only missing ones are
// added.
void IceAgent::form_check_list(size_t s, Instant now) {
  if (s >= streams.size() || !streams[s].remote_credentials || streams[s].state != StreamState::Running) return;
  const IceStream& stream = streams[s];

  struct Provisional {
    uint64_t priority;
    size_t local;
    size_t remote;
    uint16_t component;
  };
  std::vector<Provisional> provisional;
  for (size_t i = 0; i < local_candidate_list.size(); ++i) {
    const LocalCandidate& c = local_candidate_list[i];
    if (c.stream != s || c.kind == CandidateType::PeerReflexive || !stream.has_component(c.component)) continue;
    if (c.kind == CandidateType::Relayed && c.relay && *c.relay < relays.size() &&
        relays[*c.relay].state == RelayState::Released)
      continue;
    // The pair is recorded under j, the candidate that sends the check, while its priority below
    // is still computed from c.
    size_t j = i;
    if (c.kind == CandidateType::ServerReflexive) {
      // A server-reflexive candidate is checked from its base.
      auto base = std::find_if(local_candidate_list.begin(), local_candidate_list.end(), [&](const LocalCandidate& o) {
        return o.stream == s && o.component == c.component &&
               (o.kind == CandidateType::Host || o.kind == CandidateType::Relayed) && o.address == c.base;
      });
      // Without a matching host or relayed candidate there is nothing to send from, so the
      // candidate forms no pairs.
      if (base == local_candidate_list.end()) continue;
      j = static_cast<size_t>(base - local_candidate_list.begin());
    }
    for (size_t r = 0; r < remote_candidates.size(); ++r) {
      const RemoteCandidate& rc = remote_candidates[r];
      if (rc.stream != s || rc.component != c.component) continue;
      if (rc.address.ip().family() != c.base.ip().family()) continue;
      // Link-local IPv6 addresses pair only with each other. The base is compared, not the
      // candidate's own address, because checks leave from the base.
      if (is_v6_link_local(rc.address.ip()) != is_v6_link_local(c.base.ip())) continue;
      provisional.push_back({pair_priority(role, c.priority, rc.priority), j, r, c.component});
    }
  }
  // A host candidate and a server-reflexive one on the same base yield the same pair twice. With
  // the highest priority first, the duplicate test below keeps the better of the two.
  std::stable_sort(provisional.begin(), provisional.end(),
                   [](const Provisional& a, const Provisional& b) { return a.priority > b.priority; });

  std::vector<uint32_t> added;
  std::vector<std::pair<size_t, size_t>> seen;
  for (const Provisional& p : provisional) {
    std::pair<size_t, size_t> key{p.local, p.remote};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (find_pair_index(s, p.local, p.remote)) continue;
    CandidatePair pair{.stream = s,
                       .local = p.local,
                       .remote = p.remote,
                       .priority = p.priority,
                       .id = pair_counter,
                       .component = p.component,
                       .state = PairState::Frozen};
    if (pair_counter != UINT32_MAX) ++pair_counter;
    check_list.push_back(pair, foundations_of(pair));
    added.push_back(pair.id);
    report_pair(pair.id);
  }
  // Sorted before the limit is applied, since the pruning below walks the list in order and drops
  // pairs towards its end.
  sort_check_list();

  // The pair limit: allowances shrink from the largest (the later stream on
  // ties) until they sum to the limit; only pairs nobody is using yet go.
  std::vector<uint64_t> allowance(streams.size(), 0);
  for (const CandidatePair& p : check_list)
    if (p.stream < allowance.size()) ++allowance[p.stream];
  uint64_t total = 0;
  for (uint64_t a : allowance) total += a;
  if (total > config.max_pairs) {
    // Allowances of 5 and 3 under a limit of 6 shrink to 3 and 3. For 4 and 4 under 7, the >=
    // picks the later stream and leaves 4 and 3.
    while (total > config.max_pairs) {
      size_t largest = 0;
      for (size_t k = 1; k < allowance.size(); ++k)
        if (allowance[k] >= allowance[largest]) largest = k;
      --allowance[largest];
      --total;
    }
    std::vector<uint64_t> count(streams.size(), 0);
    std::vector<uint32_t> removed;
    for (const CandidatePair& p : check_list) {
      if (p.stream >= count.size()) continue;
      ++count[p.stream];
      const auto& triggered = streams[p.stream].triggered;
      bool idle = (p.state == PairState::Frozen || p.state == PairState::Waiting) && !p.nominating &&
                  !p.nominate_on_success && std::find(triggered.begin(), triggered.end(), p.id) == triggered.end();
      // A pair in use counts towards its stream's allowance but stays even when it is beyond it,
      // so the list can remain above max_pairs.
      if (idle && count[p.stream] > allowance[p.stream]) removed.push_back(p.id);
    }
    for (uint32_t id : removed) store_outcome(id, PathOutcome::of(PathOutcome::Kind::Unchecked));
    check_list.erase_if([&](const CandidatePair& p) {
      return std::find(removed.begin(), removed.end(), p.id) != removed.end();
    });
    // Afterwards each triggered queue names only pairs that are still in the list.
    for (IceStream& st : streams)
      std::erase_if(st.triggered, [&](uint32_t id) { return find_pair(id) == nullptr; });
  }

  // Initial states: of the new pairs whose foundations no older pair shares,
  // the first of each foundation pair (by stream, component, then priority)
  // starts Waiting.
  auto is_added = [&](uint32_t id) { return std::find(added.begin(), added.end(), id) != added.end(); };
  // From here on the name means this lambda, not the member function used above. It indexes both
  // candidate lists without a range check, so each pair's positions must be valid.
  auto foundations_of = [&](const CandidatePair& p) {
    return std::pair<std::string, std::string>{local_candidate_list[p.local].foundation,
                                               remote_candidates[p.remote].foundation};
  };
  // Gathered over all streams: a new pair whose foundations match an older pair anywhere in the
  // list stays Frozen.
  std::vector<std::pair<std::string, std::string>> older;
  for (const CandidatePair& p : check_list)
    if (!is_added(p.id)) older.push_back(foundations_of(p));
  // Holds list positions, so nothing may sort or erase pairs between here and the set_state loop.
  std::map<std::pair<std::string, std::string>, size_t> first;
  for (size_t n = 0; n < check_list.size(); ++n) {
    const CandidatePair& p = check_list[n];
    if (!is_added(p.id)) continue;
    auto key = foundations_of(p);
    if (std::find(older.begin(), older.end(), key) != older.end()) continue;
    auto [it, fresh] = first.try_emplace(key, n);
    if (fresh) continue;
    const CandidatePair& best = check_list[it->second];
    // Within a stream, a pair of component 1 beats one of component 2 whatever their priorities;
    // priority decides only inside the same component.
    if (std::tuple(p.stream, p.component) < std::tuple(best.stream, best.component) ||
        (p.stream == best.stream && p.component == best.component && p.priority > best.priority))
      it->second = n;
  }
  for (const auto& [key, n] : first) check_list.set_state(n, PairState::Waiting);

  // Reached even when no pair was made, so a stream with an empty list also gets a deadline. From
  // now on take_check can process this stream's checks directly.
  streams[s].checks_enabled = true;
  streams[s].fail_after = now + config.check_life;
  arm_pacing(now);
}

// Asks each live relay of the stream for permission to reach the peer's addresses of the same
// family as the relayed address.
void IceAgent::request_relay_permissions(size_t s, Instant now) {
  if (s >= streams.size()) return;
  for (size_t i = 0; i < local_candidate_list.size(); ++i) {
    const LocalCandidate& c = local_candidate_list[i];
    if (c.stream != s || c.kind != CandidateType::Relayed || !c.relay) continue;
    size_t r = *c.relay;
    if (r >= relays.size() || relays[r].state == RelayState::Released || !relays[r].handle.shared()) continue;
    // Topped up first, so that the permissions can be asked for at once.
    feed_relay_transaction_ids(r);
    std::vector<IpAddress> peers;
    for (const RemoteCandidate& rc : remote_candidates) {
      if (rc.stream != s || rc.address.ip().family() != c.address.ip().family()) continue;
      // Permissions are per IP address, so remote candidates that differ only in port lead to one
      // request.
      if (std::find(peers.begin(), peers.end(), rc.address.ip()) == peers.end()) peers.push_back(rc.address.ip());
    }
    for (const IpAddress& peer : peers) relays[r].handle.shared()->want_permission(relays[r].handle, peer, now);
    feed_relay_transaction_ids(r);
    poll_relay(r, now);
  }
}

// Tells, without changing anything, whether a check from this source is worth accepting. It
// applies the same limits as take_check and process_check, so a change to one of them belongs in
// the others too.
bool IceAgent::check_admissible(size_t i, const SocketAddress& source, std::string_view remote_ufrag) const {
  if (i >= local_candidate_list.size()) return false;
  const LocalCandidate& c = local_candidate_list[i];
  if (c.stream >= streams.size()) return false;
  const IceStream& stream = streams[c.stream];
  bool room_to_hold = early_checks.size() < kMaxEarlyChecks;
  // Before the peer's credentials arrive the ufrag cannot be compared, so only room in the queue
  // counts.
  if (!stream.remote_credentials) return room_to_hold;
  if (remote_ufrag != stream.remote_credentials->ufrag || stream.state == StreamState::Failed ||
      !stream.has_component(c.component))
    return false;
  if ((!stream.checks_enabled || gathering != GatheringState::Gathered) && room_to_hold) return true;
  auto remote = std::find_if(remote_candidates.begin(), remote_candidates.end(), [&](const RemoteCandidate& r) {
    return r.stream == c.stream && r.component == c.component && r.address == source;
  });
  bool pair_room = check_list.size() < config.max_pairs;
  if (remote != remote_candidates.end()) {
    size_t r = static_cast<size_t>(remote - remote_candidates.begin());
    // A check on an existing pair adds nothing to the list and passes even when the list is full.
    return find_pair_index(c.stream, i, r).has_value() || pair_room;
  }
  // An unknown source would become a new remote candidate and a new pair, so it needs room under
  // both limits: candidates are counted per stream, pairs over the whole list.
  size_t held = static_cast<size_t>(std::count_if(remote_candidates.begin(), remote_candidates.end(),
                                                  [&](const RemoteCandidate& r) { return r.stream == c.stream; }));
  return held < config.max_remote_candidates && pair_room;
}

// A check whose ufrag differs from the known credentials is dropped. One that comes too early is
// queued, or dropped once kMaxEarlyChecks are held.
void IceAgent::take_check(EarlyCheck check, Instant now) {
  if (check.local >= local_candidate_list.size()) return;
  size_t s = local_candidate_list[check.local].stream;
  if (s >= streams.size()) return;
  const IceStream& stream = streams[s];
  if (stream.remote_credentials) {
    if (check.remote_ufrag != stream.remote_credentials->ufrag) return;
    if (gathering == GatheringState::Gathered && stream.checks_enabled) {
      process_check(check, now);
      return;
    }
  }
  if (early_checks.size() < kMaxEarlyChecks) early_checks.push_back(std::move(check));
}

void IceAgent::replay_early_checks(size_t s, Instant now) {
  // The queue is split before anything is replayed, because take_check may append to early_checks
  // again. Arrival order is kept within the stream.
  std::vector<EarlyCheck> mine;
  std::vector<EarlyCheck> rest;
  for (EarlyCheck& c : early_checks) {
    bool of_stream = c.local < local_candidate_list.size() && local_candidate_list[c.local].stream == s;
    (of_stream ? mine : rest).push_back(std::move(c));
  }
  early_checks = std::move(rest);
  for (EarlyCheck& c : mine) take_check(std::move(c), now);
}

// Grows with the number of Waiting and InProgress pairs, within 500 ms to 5 s. At a pacing of 50
// ms, 4 pairs give 500 ms, 30 give 1.5 s and 200 give 5 s.
Duration IceAgent::check_rto() const {
  const size_t n = check_list.count(PairState::Waiting) + check_list.count(PairState::InProgress);
  Duration rto = pacing * static_cast<uint64_t>(n);
  rto = std::max(rto, Duration::from_millis(500));
  return std::min(rto, Duration::from_secs(5));
}

// Finds or creates the remote candidate and the pair for an incoming check, queues a triggered
// check on that pair and then applies the peer's nomination.
void IceAgent::process_check(const EarlyCheck& check, Instant now) {
  if (check.local >= local_candidate_list.size()) return;
  const size_t i = check.local;
  const size_t s = local_candidate_list[i].stream;
  const uint16_t component_id = local_candidate_list[i].component;
  if (s >= streams.size() || streams[s].state == StreamState::Failed || !streams[s].has_component(component_id))
    return;

  auto known = std::find_if(remote_candidates.begin(), remote_candidates.end(), [&](const RemoteCandidate& r) {
    return r.stream == s && r.component == component_id && r.address == check.source;
  });
  size_t r;
  if (known != remote_candidates.end()) {
    r = static_cast<size_t>(known - remote_candidates.begin());
  } else {
    size_t held = static_cast<size_t>(std::count_if(remote_candidates.begin(), remote_candidates.end(),
                                                    [&](const RemoteCandidate& c) { return c.stream == s; }));
    if (held >= config.max_remote_candidates) return;
    // The source matches no known candidate, so it is learned as peer-reflexive, with the priority
    // carried in the check. It stays in the list even if no pair is made below.
    remote_candidates.push_back(RemoteCandidate{.foundation = next_prflx_foundation(prflx_counter),
                                                .address = check.source,
                                                .related_address = std::nullopt,
                                                .priority = check.priority,
                                                .component = component_id,
                                                .kind = CandidateType::PeerReflexive,
                                                .stream = s});
    r = remote_candidates.size() - 1;
  }

  // Only the controlling agent nominates, so the flag is ignored while this agent is controlling.
  const bool nominated = check.use_candidate && role == IceRole::Controlled;
  const bool selected = streams[s].component(component_id)->selected.has_value();
  auto queue_triggered = [&](uint32_t id) {
    auto& triggered = streams[s].triggered;
    // A pair is queued at most once, however many checks arrive for it.
    if (std::find(triggered.begin(), triggered.end(), id) == triggered.end()) triggered.push_back(id);
    arm_pacing(now);
  };

  uint32_t id;
  if (auto n = find_pair_index(s, i, r)) {
    id = check_list[*n].id;
    if (selected) {
      // Only the peer's nomination of a pair that already succeeded acts now.
      const CandidatePair& done = check_list[*n];
      if (nominated && done.state == PairState::Succeeded && done.valid) select_valid_pair(*done.valid, now);
      return;
    }
    // A failed pair gets another try, and a running check is abandoned in favour of a new one. A
    // succeeded pair keeps its state.
    switch (check_list[*n].state) {
      case PairState::Frozen:
      case PairState::Waiting:
      case PairState::Failed:
        check_list.set_state(*n, PairState::Waiting);
        break;
      case PairState::InProgress:
        abandon_checks(id, now);
        check_list.set_state(*n, PairState::Waiting);
        break;
      case PairState::Succeeded:
        break;
    }
    clear_outcome(id);
    queue_triggered(id);
  } else {
    // Once the component has a selected pair, or the list is full, no new pair is added.
    if (selected || check_list.size() >= config.max_pairs) return;
    id = pair_counter;
    if (pair_counter != UINT32_MAX) ++pair_counter;
    const CandidatePair made{
        .stream = s,
        .local = i,
        .remote = r,
        .priority = pair_priority(role, local_candidate_list[i].priority, remote_candidates[r].priority),
        .id = id,
        .component = component_id,
        .state = PairState::Waiting};
    check_list.push_back(made, foundations_of(made));
    report_pair(id);
    sort_check_list();
    queue_triggered(id);
  }

  if (nominated) {
    // A pair that already succeeded is selected now; any other once its own
    // check succeeds.
    if (auto n = check_list.position(id)) {
      const CandidatePair& pair = check_list[*n];
      if (pair.state == PairState::Succeeded && pair.valid) {
        select_valid_pair(*pair.valid, now);
      } else {
        // The flag also shields the pair from the pair limit in form_check_list, which does not
        // count it as idle.
        check_list.update(*n, [](CandidatePair& p) { p.nominate_on_success = true; });
      }
    }
  }
}

// Marks the pair's running transactions as abandoned but leaves them in the table with a deadline
// of 16 RTOs, 8 s for an RTO of 500 ms. Those already abandoned are skipped, so their deadline is
// not pushed back.
void IceAgent::abandon_checks(uint32_t pair_id, Instant now) {
  checks.update_pair(
      pair_id, [](const CheckTransaction& c) { return !c.abandoned; },
      [&](CheckTransaction& c) {
        c.abandoned = true;
        c.deadline = now + c.rto * 16;
      });
  // The doubling saturates instead of wrapping. A max_pairs of 100 allows 200 transactions, and
  // one of 5 allows the minimum of 16.
  const uint64_t doubled = config.max_pairs > UINT64_MAX / 2 ? UINT64_MAX : 2 * config.max_pairs;
  const uint64_t limit = std::max<uint64_t>(doubled, 16);
  if (checks.size() <= limit) return;
  // The oldest abandoned entries go first; the rest keep their order.
  uint64_t excess = checks.size() - limit;
  // The predicate counts down as it matches, so it stops erasing once the excess is gone.
  // Transactions not abandoned are never erased, even if the table then stays above the limit.
  checks.erase_if([&](const CheckTransaction& c) { return excess > 0 && c.abandoned && (--excess, true); });
}

}  // namespace tovrek::nat
