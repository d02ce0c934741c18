// One paced transmission per Ta: while gathering, the next gathering exchange
// or relay allocation; once gathered, the next connectivity check, taken in
// turn from the streams. Every check of the agent, paced or consent, is built
// and recorded by send_check.
#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

uint32_t check_priority(uint16_t local_preference, uint16_t component) {
  return (110u << 24) | (static_cast<uint32_t>(local_preference) << 8) | (256u - std::min<uint16_t>(component, 256));
}

}  // namespace

bool IceAgent::send_check(const CheckTarget& target, const TransactionId& id, Instant now) {
  const bool controlling = role == IceRole::Controlling;
  const uint32_t priority =
      check_priority(local_candidate_list[target.local_candidate].local_preference, target.component);
  auto request = build_check_request(id, target.remote_credentials, target.local_ufrag, priority,
                                     target.use_candidate, controlling, tie_breaker);
  if (!request) return false;
  const bool kept = target.kind == CheckKind::Connectivity;
  if (kept) {
    queue_transmit(target.local_candidate, target.remote, *request);
  } else {
    queue_transmit(target.local_candidate, target.remote, std::move(*request));
  }
  checks.push(CheckTransaction{.request = kept ? std::move(*request) : Bytes{},
                               .key = SecretBytes(target.remote_credentials.pwd.span()),
                               .rto = target.rto,
                               .deadline = now + target.rto,
                               .remote = target.remote,
                               .kind = target.kind,
                               .previous = target.previous,
                               .pair_id = target.pair_id,
                               .stream = target.stream,
                               .local_candidate = target.local_candidate,
                               .transaction_id = id,
                               .priority = priority,
                               .sends = 1,
                               .component = target.component,
                               .use_candidate = target.use_candidate,
                               .controlling = controlling});
  return true;
}

// Whether the pair may be checked now: its candidates resolve, and a relayed
// local candidate's TURN client holds a live permission for the peer.
bool IceAgent::may_check(const CandidatePair& p) const {
  if (p.local >= local_candidate_list.size() || p.remote >= remote_candidates.size()) return false;
  const LocalCandidate& local = local_candidate_list[p.local];
  if (local.kind != CandidateType::Relayed) return true;
  if (!local.relay || *local.relay >= relays.size()) return false;
  const auto& shared = relays[*local.relay].handle.shared();
  if (!shared) return false;
  const IpAddress peer = remote_candidates[p.remote].address.ip();
  return shared->inspect([&](const TurnClient& client) { return client.has_live_permission(peer); });
}

void IceAgent::step_paced(Instant now) {
  next_check_at.reset();
  bool sent = false;
  if (gathering == GatheringState::Gathering) {
    sent = start_next_gathering(now);
  } else if (gathering == GatheringState::Gathered && !streams.empty()) {
    if (transaction_ids.empty()) {
      next_check_at = now;
      return;
    }
    sent = send_paced_check(now);
  }
  if (sent) {
    last_check_at = now;
    next_check_at = now + pacing;
  }
}

// The first gathering exchange not yet started, else the first relay not yet
// allocating. Without transaction IDs nothing starts and the slot stays due.
bool IceAgent::start_next_gathering(Instant now) {
  auto created = std::find_if(gather_transactions.begin(), gather_transactions.end(),
                              [](const GatherTransaction& t) { return t.state == GatherState::Created; });
  if (created != gather_transactions.end()) {
    if (transaction_ids.empty()) {
      next_check_at = now;
      return false;
    }
    const size_t g = static_cast<size_t>(created - gather_transactions.begin());
    created->state = GatherState::InProgress;
    TransactionStep step = created->transaction.start(*draw_transaction_id(), now);
    gather_transaction_done(g, GatherProgress{step}, now);
    return true;
  }
  auto relay = std::find_if(relays.begin(), relays.end(),
                            [](const IceRelay& r) { return r.state == RelayState::Created && r.handle.shared(); });
  if (relay == relays.end()) return false;
  const size_t r = static_cast<size_t>(relay - relays.begin());
  feed_relay_transaction_ids(r);
  SharedTurnClient& shared = *relays[r].handle.shared();
  const bool client_pool_empty =
      shared.inspect([](const TurnClient& c) { return c.transaction_id_room() == TurnClient::kPoolSize; });
  if (client_pool_empty) {
    next_check_at = now;
    return false;
  }
  relays[r].state = shared.allocate(now) ? RelayState::Allocating : RelayState::Settled;
  poll_relay(r, now);
  return true;
}

// The best Waiting pair of the stream that may be checked now; among equal
// priorities the lower component, and among those the later in the list. The
// stream's Waiting pairs are indexed in that order, so only those that may
// not be checked yet are passed over.
std::optional<uint32_t> IceAgent::best_waiting_pair(size_t s) const {
  auto n = check_list.first_waiting(s, [&](const CandidatePair& p) { return may_check(p); });
  return n ? std::optional<uint32_t>(check_list[*n].id) : std::nullopt;
}

// Going down the list, the first Frozen pair of the stream for each pair of
// foundations that no Waiting or InProgress pair anywhere shares; the check
// list keeps those pairs at hand.
void IceAgent::unfreeze_pairs(size_t s) {
  for (size_t n : check_list.unfreezable(s)) check_list.set_state(n, PairState::Waiting);
}

// The stream's next pair to check: the first triggered one that may go now
// (triggered ids of pairs no longer Waiting or nominating leave the queue),
// else the best Waiting pair, else the best one after unfreezing.
std::optional<uint32_t> IceAgent::next_pair_to_check(size_t s) {
  IceStream& stream = streams[s];
  std::optional<uint32_t> chosen;
  std::deque<uint32_t> kept;
  for (uint32_t id : stream.triggered) {
    const CandidatePair* p = find_pair(id);
    if (!p || !(p->state == PairState::Waiting || p->nominating)) continue;
    if (!chosen && may_check(*p)) {
      chosen = id;
    } else {
      kept.push_back(id);
    }
  }
  stream.triggered = std::move(kept);
  if (chosen) return chosen;
  if ((chosen = best_waiting_pair(s))) return chosen;
  unfreeze_pairs(s);
  return best_waiting_pair(s);
}

// Streams are tried in turn from next_stream until one sends a check.
bool IceAgent::send_paced_check(Instant now) {
  const size_t n = streams.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t s = (next_stream + k) % n;
    IceStream& stream = streams[s];
    if (stream.state != StreamState::Running || !stream.checks_enabled || !stream.remote_credentials) continue;
    auto chosen = next_pair_to_check(s);
    if (!chosen || !find_pair(*chosen)) continue;
    const uint32_t pair_id = *chosen;
    abandon_checks(pair_id, now);
    const CandidatePair* pair = find_pair(pair_id);
    // A request that could not be built may have spent the last ID.
    if (transaction_ids.empty()) {
      next_check_at = now;
      return false;
    }
    const TransactionId id = *draw_transaction_id();
    // The timeout counts the pairs under way before this one joins them.
    const Duration rto = check_rto();
    if (!send_check(CheckTarget{.stream = s,
                                .component = pair->component,
                                .local_candidate = pair->local,
                                .remote = remote_candidates[pair->remote].address,
                                .remote_credentials = *stream.remote_credentials,
                                .local_ufrag = local_credentials.ufrag,
                                .kind = CheckKind::Connectivity,
                                .rto = rto,
                                .pair_id = pair_id,
                                .use_candidate = pair->nominating && role == IceRole::Controlling},
                    id, now))
      continue;
    if (auto n = check_list.position(pair_id)) check_list.set_state(*n, PairState::InProgress);
    next_stream = (s + 1) % n;
    return true;
  }
  return false;
}

}  // namespace tovrek::nat
