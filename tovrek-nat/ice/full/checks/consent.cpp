// Consent freshness and keepalives on every path: each selected pair, and each
// previous path kept across a restart. A path whose consent ran out is lost; a
// path whose consent check is due gets one; a path on which nothing was sent
// for a keepalive interval gets a keepalive.
#include <algorithm>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

// Passed as the rto of a consent check, which keeps no request for retransmission.
constexpr Duration kConsentCheckLife = Duration::from_secs(30);
constexpr Duration kMinConsentSpacing = Duration::from_secs(4);

// The next consent check comes 0.8 to 1.2 consent intervals later, drawn from
// the check's transaction ID, and never sooner than 4 s.
Duration consent_spacing(Duration interval, const TransactionId& id) {
  const uint64_t r = load_be16(id.data());
  // The first two bytes of the ID give r from 0 to 65535, so f runs from 800 to 1200 thousandths.
  // An interval of 5 s thus becomes 4000 to 6000 ms.
  const uint64_t f = 800 + r * 400 / 65535;
  // Multiplying by a factor of up to 1200 could wrap for a huge interval, so such an interval
  // takes a fixed large value instead. An interval of 2 s gives at most 2400 ms, which the next
  // line raises to 4 s.
  const uint64_t ms = interval.as_millis() > UINT64_MAX / 1200 ? UINT64_MAX / 1000 : interval.as_millis() * f / 1000;
  return std::max(Duration::from_millis(ms), kMinConsentSpacing);
}

// A consent check not yet scheduled is due at once.
Instant consent_check_at(const IceAgent::ConsentPath& path) { return path.next_check.value_or(Instant{}); }

PathKey key_of(const IceAgent::ConsentPath& path) {
  if (path.previous) return PathKey{.previous = true, .index = *path.previous};
  return PathKey{.index = path.stream, .component = path.component};
}

}  // namespace

// Gives the selected pair of a component and a previous path one common form, so the timer code
// handles both alike. An empty result means there is no consent to keep: the path is gone, not
// selected, already lost, or names a candidate out of range. The credentials are a pointer into
// the agent's own records, so the result must not outlive a change to those.
std::optional<IceAgent::ConsentPath> IceAgent::consent_path(PathKey key) const {
  if (key.previous) {
    if (key.index >= previous_paths.size()) return std::nullopt;
    const PreviousPath& path = previous_paths[key.index];
    if (path.consent_lost || path.local_candidate >= local_candidate_list.size()) return std::nullopt;
    return ConsentPath{.stream = path.stream,
                       .component = path.component,
                       .previous = key.index,
                       .expires = path.consent_expires,
                       .next_check = path.next_consent_check,
                       .last_sent = path.last_sent,
                       .local = path.local_candidate,
                       .remote = path.remote,
                       .remote_credentials = &path.remote_credentials,
                       .local_ufrag = path.local_credentials.ufrag};
  }
  if (key.index >= streams.size()) return std::nullopt;
  const IceStream& stream = streams[key.index];
  const IceComponent* c = stream.component(key.component);
  if (!c || !c->selected || !c->consent_expires || c->consent_lost) return std::nullopt;
  if (*c->selected >= valid_list.size() || !stream.remote_credentials) return std::nullopt;
  const ValidPair& v = valid_list[*c->selected];
  if (v.remote >= remote_candidates.size() || v.sending_local >= local_candidate_list.size()) return std::nullopt;
  // Checks leave from the candidate the successful check was sent from, not from the mapped
  // address it reported.
  return ConsentPath{.stream = key.index,
                     .component = c->id,
                     .previous = std::nullopt,
                     .expires = *c->consent_expires,
                     .next_check = c->next_consent_check,
                     .last_sent = c->last_sent,
                     .local = v.sending_local,
                     .remote = remote_candidates[v.remote].address,
                     .remote_credentials = &*stream.remote_credentials,
                     .local_ufrag = local_credentials.ufrag};
}

std::optional<Instant> IceAgent::keepalive_at(const ConsentPath& path) const {
  if (!path.last_sent) return std::nullopt;
  return *path.last_sent + config.keepalive_interval;
}

// Works out the path's single deadline as the earliest of expiry, next consent check and
// keepalive. With expiry at 30 s, a check at 5 s and a keepalive at 15 s, the deadline is 5 s.
// Call it after changing one of these times or the lost flag, or the timer acts on an old value.
void IceAgent::refresh_path(PathKey key) {
  std::optional<ConsentPath> path = consent_path(key);
  if (!path) {
    path_deadlines.set(key, std::nullopt);
    return;
  }
  Instant at = std::min(path->expires, consent_check_at(*path));
  if (auto keepalive = keepalive_at(*path)) at = std::min(at, *keepalive);
  path_deadlines.set(key, at);
}

// Keys hold positions in streams and previous_paths, so a change that shifts those positions needs
// this full rebuild rather than a single refresh.
void IceAgent::refresh_paths() {
  path_deadlines.clear();
  for (size_t s = 0; s < streams.size(); ++s)
    for (const IceComponent& c : streams[s].components) refresh_path(PathKey{.index = s, .component = c.id});
  for (size_t p = 0; p < previous_paths.size(); ++p) refresh_path(PathKey{.previous = true, .index = p});
}

std::optional<Instant> IceAgent::paths_due() const { return path_deadlines.earliest(); }

void IceAgent::step_paths(Instant now) {
  // Each due path gets at most one action, in this order: loss, consent check, keepalive. A
  // consent check also counts as traffic, so a keepalive due at the same time is not sent as well.
  for (PathKey key : path_deadlines.due(now)) {
    std::optional<ConsentPath> found = consent_path(key);
    if (!found) {
      refresh_path(key);
      continue;
    }
    const ConsentPath& path = *found;
    // A path is lost at the very instant of its expiry, and no further check is sent on it.
    if (path.expires <= now) {
      lose_consent(path.stream, path.component, path.previous);
      continue;
    }
    if (consent_check_at(path) > now) {
      auto keepalive = keepalive_at(path);
      // Without a transaction ID nothing is sent and the path's times stay as they are.
      if (keepalive && *keepalive <= now && !transaction_ids.empty()) {
        if (auto indication = build_keepalive_indication(*draw_transaction_id()))
          queue_transmit(path.local, path.remote, std::move(*indication));
        path_sent(path, now);
      }
      continue;
    }
    if (transaction_ids.empty()) continue;
    const TransactionId id = *draw_transaction_id();
    // If the check could not be sent, neither next_consent_check nor last_sent moves, so the check
    // remains due.
    if (!send_check(CheckTarget{.stream = path.stream,
                                .component = path.component,
                                .local_candidate = path.local,
                                .remote = path.remote,
                                .remote_credentials = *path.remote_credentials,
                                .local_ufrag = path.local_ufrag,
                                .kind = CheckKind::Consent,
                                .rto = kConsentCheckLife,
                                .previous = path.previous.has_value()},
                    id, now))
      continue;
    // The next check's time is stored before path_sent, because path_sent recomputes the path's
    // deadline from it. The check's own ID also supplies the random spacing.
    const Instant next = now + consent_spacing(config.consent_interval, id);
    if (path.previous) {
      previous_paths[*path.previous].next_consent_check = next;
    } else {
      streams[path.stream].component(path.component)->next_consent_check = next;
    }
    path_sent(path, now);
  }
}

void IceAgent::path_sent(const ConsentPath& path, Instant now) {
  if (path.previous) {
    previous_paths[*path.previous].last_sent = now;
  } else {
    streams[path.stream].component(path.component)->last_sent = now;
  }
  refresh_path(key_of(path));
}

// The caller passes the stream and component even for a previous path, since the check removal and
// the event below use them.
void IceAgent::lose_consent(size_t s, uint16_t component_id, std::optional<size_t> previous) {
  if (previous) {
    if (*previous >= previous_paths.size()) return;
    previous_paths[*previous].consent_lost = true;
  } else {
    if (s >= streams.size()) return;
    IceComponent* component = streams[s].component(component_id);
    if (!component) return;
    component->consent_lost = true;
  }
  // The lost flag is already set, so consent_path finds nothing and the path's deadline is
  // cleared.
  refresh_path(previous ? PathKey{.previous = true, .index = *previous}
                        : PathKey{.index = s, .component = component_id});
  const bool prev = previous.has_value();
  // Comparing the previous flag keeps the selected pair's consent checks when a previous path of
  // the same component is lost, and the other way round.
  checks.erase_if([&](const CheckTransaction& c) {
    return c.kind == CheckKind::Consent && c.previous == prev && c.stream == s && c.component == component_id;
  });
  queue_event(IceEvent::consent_lost(s, component_id));
}

}  // namespace tovrek::nat
