// ICE restart: new local credentials and fresh checks, while the selected
// paths of the previous generation keep carrying media and consent until the
// new generation selects. Checks that arrive under announced credentials wait
// until the restart that adopts them.
#include <algorithm>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

namespace {

// A held check older than this would have been given up by its sender: the
// whole life of a STUN transaction at RTO 500 ms, Rc 7 and Rm 16.
constexpr Duration kHeldCheckLife = Duration::from_millis(39500);

bool same(const IceCredentials& a, const IceCredentials& b) { return a.ufrag == b.ufrag && a.pwd == b.pwd; }

}  // namespace

void IceAgent::set_pending_credentials(std::optional<IceCredentials> value) {
  if (!pending_credentials && !value) return;
  if (pending_credentials && value && same(*pending_credentials, *value)) {
    pending_credentials = std::move(value);
    return;
  }
  held_checks.clear();
  pending_credentials = std::move(value);
}

// Held checks are served once no announced credentials are pending; the
// oldest one's arrival is when that became due.
std::optional<Instant> IceAgent::held_checks_due() const {
  if (pending_credentials || held_checks.empty()) return std::nullopt;
  return held_checks.front().arrival;
}

void IceAgent::serve_held_checks(Instant now) {
  if (!held_checks_due()) return;
  std::vector<HeldCheck> held = std::move(held_checks);
  held_checks.clear();
  for (const HeldCheck& h : held) {
    if (now - h.arrival >= kHeldCheckLife) continue;
    serve_check(h.local_candidate, h.source, h.request, 0, h.request.size(), now);
  }
}

// The selected paths carry media and consent on as paths of the previous
// generation; checks still running belong to it.
void IceAgent::keep_selected_as_previous() {
  for (size_t s = 0; s < streams.size(); ++s) {
    const IceStream& stream = streams[s];
    if (!stream.remote_credentials) continue;
    for (const IceComponent& c : stream.components) {
      if (!c.selected || !c.consent_expires || c.consent_lost || *c.selected >= valid_list.size()) continue;
      const ValidPair& v = valid_list[*c.selected];
      if (v.local >= local_candidate_list.size() || v.sending_local >= local_candidate_list.size() ||
          v.remote >= remote_candidates.size())
        continue;
      std::erase_if(previous_paths, [&](const PreviousPath& p) { return p.stream == s && p.component == c.id; });
      previous_paths.push_back(PreviousPath{.local_credentials = local_credentials,
                                            .remote_credentials = *stream.remote_credentials,
                                            .consent_expires = *c.consent_expires,
                                            .next_consent_check = c.next_consent_check.value_or(*c.consent_expires),
                                            .last_sent = c.last_sent.value_or(Instant{}),
                                            .consent_lost = false,
                                            .remote = remote_candidates[v.remote].address,
                                            .stream = s,
                                            .local_candidate = v.sending_local,
                                            .component = c.id});
    }
  }

  checks.erase_if([](const CheckTransaction& c) { return c.kind == CheckKind::Connectivity; });
  checks.update_if([](const CheckTransaction&) { return true; }, [](CheckTransaction& c) { c.previous = true; });
}

// What was learned of the far end goes; every stream waits for its next description.
void IceAgent::forget_remote_generation() {
  check_list.clear();
  path_report.clear();
  valid_list.clear();
  remote_candidates.clear();
  early_checks.clear();
  pacing = config.ta;

  for (size_t s = 0; s < streams.size(); ++s) {
    IceStream& stream = streams[s];
    stream.remote_credentials.reset();
    stream.checks_enabled = false;
    stream.state = StreamState::Running;
    stream.triggered.clear();
    stream.fail_after.reset();
    std::vector<uint16_t> ids;
    for (const HostBase& b : host_bases)
      if (b.stream == s) ids.push_back(b.component);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    stream.components.clear();
    for (uint16_t id : ids) stream.components.push_back(IceComponent{.id = id});
  }
  next_check_at.reset();
  concluded_at.reset();
}

Result<void, IceError> IceAgent::restart(IceCredentials fresh) {
  if (fresh.ufrag == local_credentials.ufrag || fresh.pwd == local_credentials.pwd)
    return tl::unexpected(IceError::SameCredentials);

  keep_selected_as_previous();
  std::optional<IceCredentials> pending = std::move(pending_credentials);
  pending_credentials.reset();
  if (!pending || !same(*pending, fresh)) held_checks.clear();

  local_credentials = std::move(fresh);
  forget_remote_generation();
  refresh_paths();
  return {};
}

void IceAgent::set_remote_credentials(std::optional<IceCredentials> credentials) {
  const bool differ = std::any_of(streams.begin(), streams.end(), [&](const IceStream& stream) {
    return stream.remote_credentials.has_value() != credentials.has_value() ||
           (credentials && !same(*stream.remote_credentials, *credentials));
  });
  if (!differ) return;
  // The far end's candidates were learned under the old credentials; the
  // path in use goes on as one of the previous generation.
  keep_selected_as_previous();
  forget_remote_generation();
  for (IceStream& stream : streams) stream.remote_credentials = credentials;
  refresh_paths();
}

}  // namespace tovrek::nat
