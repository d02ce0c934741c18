// The agent's timer step and its deadline. Each concern has one step and one
// deadline function, both built on the same test of what is due, and the step
// runs only when its deadline has come, so the instant poll_timeout reports is
// the instant handle_timeout acts on. The steps run in a fixed order: gathering
// transactions, relays, the gathering timeout, retransmissions, stream failure,
// nomination, consent and keepalives, relay release, held checks, and the paced
// transmission.
#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

constexpr Duration kRelayReleaseDelay = Duration::from_secs(3);
constexpr uint32_t kMaxCheckSends = 7;

void earliest(std::optional<Instant>& best, std::optional<Instant> candidate) {
  if (candidate && (!best || *candidate < *best)) best = candidate;
}

bool due(std::optional<Instant> at, Instant now) { return at && *at <= now; }

}  // namespace

std::optional<TransactionId> IceAgent::draw_transaction_id() {
  if (transaction_ids.empty()) return std::nullopt;
  TransactionId id = transaction_ids.front();
  transaction_ids.pop_front();
  return id;
}

void IceAgent::handle_timeout(Instant now) {
  last_step_at = now;
  if (due(gather_transactions_due(), now)) step_gather_transactions(now);
  if (due(relays_due(), now)) step_relays(now);
  if (due(gathering_timeout_due(), now)) finish_gathering(now);
  if (due(checks.earliest_deadline(), now)) step_retransmissions(now);
  step_stream_failure(now);
  step_nomination(now);
  if (due(paths_due(), now)) step_paths(now);
  if (due(relay_release_due(), now)) step_relay_release(now);
  if (held_checks_due()) serve_held_checks(now);
  if (due(next_check_at, now)) step_paced(now);
}

std::optional<Instant> IceAgent::poll_timeout() const {
  std::optional<Instant> best;
  earliest(best, held_checks_due());
  earliest(best, gathering_timeout_due());
  earliest(best, relay_release_due());
  earliest(best, gather_transactions_due());
  earliest(best, relays_due());
  earliest(best, checks.earliest_deadline());
  earliest(best, nomination_due());
  earliest(best, stream_failure_due());
  earliest(best, paths_due());
  earliest(best, next_check_at);
  return best;
}

// --- gathering and relay upkeep ------------------------------------------------

std::optional<Instant> IceAgent::gather_refresh_at(const GatherTransaction& t) const {
  if (concluded_at || !t.keepalive) return std::nullopt;
  return t.refresh_at;
}

std::optional<Instant> IceAgent::gather_transactions_due() const {
  std::optional<Instant> best;
  for (const GatherTransaction& t : gather_transactions) {
    earliest(best, t.transaction.deadline);
    earliest(best, gather_refresh_at(t));
  }
  return best;
}

// Gathering exchanges, and the keepalives that hold their NAT bindings.
void IceAgent::step_gather_transactions(Instant now) {
  for (size_t g = 0; g < gather_transactions.size(); ++g) {
    if (due(gather_transactions[g].transaction.deadline, now)) {
      TransactionStep step = gather_transactions[g].transaction.handle_timeout(now);
      gather_transaction_done(g, GatherProgress{step}, now);
    }
    GatherTransaction& again = gather_transactions[g];
    if (due(gather_refresh_at(again), now) && !transaction_ids.empty()) {
      again.refresh_at.reset();
      TransactionStep step = again.transaction.start(*draw_transaction_id(), now);
      gather_transaction_done(g, GatherProgress{step}, now);
    }
  }
}

std::optional<Instant> IceAgent::relay_refresh_at(const IceRelay& relay) const {
  if (concluded_at || relay.state != RelayState::Settled || !relay.candidate || relay.base >= host_bases.size())
    return std::nullopt;
  return relay.refresh_at;
}

std::optional<Instant> IceAgent::relays_due() const {
  std::optional<Instant> best;
  for (const IceRelay& relay : relays) {
    if (relay.handle.shared()) earliest(best, relay.handle.shared()->next_deadline(relay.handle));
    earliest(best, relay_refresh_at(relay));
  }
  return best;
}

// The relays' TURN client timers, and keepalives towards the servers.
void IceAgent::step_relays(Instant now) {
  for (size_t r = 0; r < relays.size(); ++r) {
    if (!relays[r].handle.shared()) continue;
    if (due(relays[r].handle.shared()->next_deadline(relays[r].handle), now)) {
      feed_relay_transaction_ids(r);
      relays[r].handle.shared()->handle_timeout(now);
      poll_relay(r, now);
    }
    IceRelay& relay = relays[r];
    if (!due(relay_refresh_at(relay), now) || transaction_ids.empty()) continue;
    if (auto keepalive = build_keepalive_indication(*draw_transaction_id())) {
      enqueue_transmit(IceTransmit{.bytes = std::move(*keepalive),
                                   .source = host_bases[relay.base].address,
                                   .destination = relay.server,
                                   .via_stream = relay.handle.shared() && relay.handle.shared()->uses_stream()});
    }
    relay.refresh_at = now + config.keepalive_interval;
  }
}

std::optional<Instant> IceAgent::gathering_timeout_due() const {
  return gathering == GatheringState::Gathering ? gathering_deadline : std::nullopt;
}

// Whether a relayed local candidate sends for a selected pair or a previous path.
bool IceAgent::relay_candidate_in_use(size_t candidate) const {
  for (const IceStream& s : streams) {
    for (const IceComponent& c : s.components) {
      if (c.selected && *c.selected < valid_list.size() && valid_list[*c.selected].sending_local == candidate)
        return true;
    }
  }
  return std::any_of(previous_paths.begin(), previous_paths.end(),
                     [&](const PreviousPath& p) { return p.local_candidate == candidate; });
}

bool IceAgent::unused_relay(const IceRelay& relay) const {
  return relay.state == RelayState::Settled && relay.candidate && !relay_candidate_in_use(*relay.candidate);
}

// Relays nobody uses are released a while after every stream concluded.
std::optional<Instant> IceAgent::relay_release_due() const {
  if (!concluded_at) return std::nullopt;
  for (const IceRelay& relay : relays)
    if (unused_relay(relay)) return *concluded_at + kRelayReleaseDelay;
  return std::nullopt;
}

void IceAgent::step_relay_release(Instant now) {
  for (size_t r = 0; r < relays.size(); ++r) {
    if (!unused_relay(relays[r]) || !relays[r].handle.shared()) continue;
    release_relay(r, now);
  }
}

// --- retransmissions and stream failure -------------------------------------------

// Due checks are resent with a doubling timeout; a consent or abandoned check
// ends quietly, and a check sent seven times fails its pair.
void IceAgent::step_retransmissions(Instant now) {
  for (CheckTable::Key key : checks.due(now)) {
    const CheckTransaction* check = checks.get(key);
    if (!check) continue;
    if (check->kind == CheckKind::Consent || check->abandoned || check->sends >= kMaxCheckSends) {
      CheckTransaction ended = *checks.take(key);
      if (ended.kind == CheckKind::Connectivity && !ended.abandoned)
        check_failed(ended.pair_id, ended.use_candidate, PathOutcome::of(PathOutcome::Kind::Unanswered), now);
      continue;
    }
    checks.update(key, [&](CheckTransaction& c) {
      ++c.sends;
      c.deadline = c.sends >= kMaxCheckSends ? now + c.rto * 16 : now + c.rto * (uint64_t{1} << (c.sends - 1));
    });
    check = checks.get(key);
    queue_transmit(check->local_candidate, check->remote, check->request);
  }
}

std::optional<Instant> IceAgent::failure_test_at(const IceStream& stream) const {
  if (stream.state != StreamState::Running || !stream.checks_enabled) return std::nullopt;
  return stream.fail_after;
}

void IceAgent::step_stream_failure(Instant now) {
  for (size_t s = 0; s < streams.size(); ++s)
    if (due(failure_test_at(streams[s]), now)) stream_failure_test(s, now);
}

// A stream past its failure time that is still busy is looked at again once a
// pacing interval after the last step, not at every call.
std::optional<Instant> IceAgent::stream_failure_due() const {
  std::optional<Instant> best;
  for (const IceStream& stream : streams) {
    std::optional<Instant> at = failure_test_at(stream);
    if (at && last_step_at && *last_step_at >= *at) at = *last_step_at + pacing;
    earliest(best, at);
  }
  return best;
}

void IceAgent::stream_failure_test(size_t s, Instant now) {
  if (s >= streams.size()) return;
  const IceStream& stream = streams[s];
  if (!due(failure_test_at(stream), now) || !stream.triggered.empty()) return;
  if (check_list.pending(s) > 0 || checks.live_connectivity(s) > 0) return;
  const bool all_valid = std::all_of(stream.components.begin(), stream.components.end(),
                                     [&](const IceComponent& c) { return best_valid_pair(s, c.id).has_value(); });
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
  refresh_paths();
  checks.update_if(
      [&](const CheckTransaction& c) { return c.kind == CheckKind::Connectivity && c.stream == s && !c.abandoned; },
      [&](CheckTransaction& c) {
        c.abandoned = true;
        c.deadline = now + c.rto * 16;
      });
  for (const CandidatePair& p : check_list)
    if (p.stream == s && pending_state(p.state)) store_outcome(p.id, PathOutcome::of(PathOutcome::Kind::Unchecked));
  queue_event(IceEvent::stream_failed(s));
  run_conclusion_test(now);
}

}  // namespace tovrek::nat
