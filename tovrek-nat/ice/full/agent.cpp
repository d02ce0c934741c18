#include "tovrek-nat/ice/full/agent.hpp"

#include <algorithm>

namespace tovrek::nat {

IceComponent* IceStream::component(uint16_t id) {
  for (IceComponent& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

const IceComponent* IceStream::component(uint16_t id) const {
  for (const IceComponent& c : components)
    if (c.id == id) return &c;
  return nullptr;
}

IceAgent::IceAgent(IceConfig cfg, IceCredentials credentials, IceRole r, uint64_t tb) {
  config = std::move(cfg);
  local_credentials = std::move(credentials);
  tie_breaker = tb;
  role = r;
  config.ta = clamp_pacing(config.ta);
  if (config.keepalive_interval < IceConfig::kMinKeepaliveInterval)
    config.keepalive_interval = IceConfig::kMinKeepaliveInterval;
  pacing = config.ta;
}

Result<IceAgent, IceError> IceAgent::create(IceConfig config, IceCredentials local_credentials, IceRole role,
                                            uint64_t tie_breaker) {
  if (config.stun_servers.size() > IceConfig::kMaxStunServers ||
      config.turn_servers.size() > IceConfig::kMaxTurnServers)
    return tl::unexpected(IceError::TooMany);
  return IceAgent(std::move(config), std::move(local_credentials), role, tie_breaker);
}

Result<size_t, IceError> IceAgent::add_stream(std::span<const HostAddress> addresses) {
  if (gathering != GatheringState::NotStarted) return tl::unexpected(IceError::AlreadyStarted);
  if (streams.size() >= kMaxStreams) return tl::unexpected(IceError::TooMany);
  std::vector<HostAddress> kept = usable_host_addresses(addresses);
  if (kept.empty()) return tl::unexpected(IceError::NoUsableHost);

  std::vector<uint16_t> ids;
  for (const HostAddress& h : kept) ids.push_back(h.component);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint16_t id : ids) {
    auto named = std::count_if(kept.begin(), kept.end(), [&](const HostAddress& h) { return h.component == id; });
    if (static_cast<size_t>(named) > kMaxAddressesPerComponent) return tl::unexpected(IceError::TooMany);
  }

  size_t index = streams.size();
  IceStream stream;
  for (uint16_t id : ids) stream.components.push_back(IceComponent{.id = id});
  streams.push_back(std::move(stream));

  const size_t stun = config.stun_servers.size();
  const size_t turn = config.turn_servers.size();
  for (size_t n = 0; n < kept.size(); ++n) {
    auto k = std::count_if(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n),
                           [&](const HostAddress& h) { return h.component == kept[n].component; });
    host_bases.push_back(HostBase{.address = kept[n].address,
                                  .stream = index,
                                  .component = kept[n].component,
                                  .local_preference = host_local_preference(static_cast<size_t>(k), stun, turn)});
  }
  return index;
}

std::vector<SdpCandidate> IceAgent::local_candidates(size_t stream) const {
  std::vector<SdpCandidate> out;
  for (const LocalCandidate& c : local_candidate_list) {
    if (c.stream != stream || c.kind == CandidateType::PeerReflexive) continue;
    if (c.kind == CandidateType::Relayed && c.relay &&
        (*c.relay >= relays.size() || relays[*c.relay].state == RelayState::Released))
      continue;
    out.push_back(SdpCandidate{.foundation = c.foundation,
                               .component = c.component,
                               .priority = c.priority,
                               .address = c.address,
                               .kind = c.kind,
                               .related_address = c.related_address});
  }
  return out;
}

Result<void, IceError> IceAgent::set_remote_description(size_t s, const RemoteIceDescription& description,
                                                        Instant now) {
  // The peer's fragment may be up to 256 characters; ours stay within 32.
  std::optional<IceCredentials> credentials = IceCredentials::parse(description.ufrag, description.pwd.text(), 256);
  if (!credentials) return tl::unexpected(IceError::InvalidCredentials);
  if (s >= streams.size()) return tl::unexpected(IceError::UnknownStream);

  if (streams[s].remote_credentials) {
    if (!(*streams[s].remote_credentials == *credentials)) return tl::unexpected(IceError::RestartRequired);
  } else {
    IceStream& stream = streams[s];
    stream.remote_credentials = std::move(*credentials);
    if (!description.candidates.empty()) {
      uint16_t largest = 0;
      for (const SdpCandidate& c : description.candidates) largest = std::max(largest, c.component);
      std::erase_if(stream.components, [&](const IceComponent& c) { return c.id > largest; });
      refresh_paths();
    }
  }

  Duration offered = clamp_pacing(description.pacing.value_or(kDefaultPacing));
  pacing = std::max(pacing, offered);

  if (description.lite && role == IceRole::Controlled) set_role(IceRole::Controlling);

  const IceStream& stream = streams[s];
  for (const SdpCandidate& c : description.candidates) {
    size_t held = static_cast<size_t>(
        std::count_if(remote_candidates.begin(), remote_candidates.end(),
                      [&](const RemoteCandidate& r) { return r.stream == s; }));
    if (held >= config.max_remote_candidates) break;
    if (c.priority == 0 || c.address.ip().is_unspecified() || c.address.port() == 0) continue;
    if (!stream.has_component(c.component)) continue;
    bool known = std::any_of(remote_candidates.begin(), remote_candidates.end(), [&](const RemoteCandidate& r) {
      return r.stream == s && r.component == c.component && r.address == c.address;
    });
    if (known) continue;
    remote_candidates.push_back(RemoteCandidate{.foundation = c.foundation,
                                                .address = c.address,
                                                .related_address = c.related_address,
                                                .priority = c.priority,
                                                .component = c.component,
                                                .kind = c.kind,
                                                .stream = s});
  }

  request_relay_permissions(s, now);
  if (gathering == GatheringState::Gathered) {
    form_check_list(s, now);
    replay_early_checks(s, now);
  }
  serve_held_checks(now);
  return {};
}

void IceAgent::set_role(IceRole new_role) {
  if (role == new_role) return;
  role = new_role;
  auto priority_of = [&](const auto& p) -> std::optional<uint64_t> {
    if (p.local >= local_candidate_list.size() || p.remote >= remote_candidates.size()) return std::nullopt;
    return pair_priority(role, local_candidate_list[p.local].priority, remote_candidates[p.remote].priority);
  };
  valid_list.reprioritise(priority_of);
  check_list.reprioritise(priority_of);
  queue_event(IceEvent::role_changed(role));
}

size_t IceAgent::transaction_id_room() const {
  return transaction_ids.size() >= kMaxTransactionIds ? 0 : kMaxTransactionIds - transaction_ids.size();
}

void IceAgent::push_transaction_id(const TransactionId& id) {
  if (transaction_ids.size() < kMaxTransactionIds) transaction_ids.push_back(id);
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
  if (transmits.empty()) return std::nullopt;
  IceTransmit t = std::move(transmits.front());
  transmits.pop_front();
  return t;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events.empty()) return std::nullopt;
  IceEvent e = events.front();
  events.pop_front();
  return e;
}

void IceAgent::enqueue_transmit(IceTransmit transmit) {
  if (transmits.size() >= kMaxTransmits) {
    if (dropped_transmits != UINT64_MAX) ++dropped_transmits;
    return;
  }
  transmits.push_back(std::move(transmit));
}

void IceAgent::queue_event(IceEvent event) {
  // Every other event is bounded by the agent's own limits (streams,
  // components, pairs); role changes are the peer's to repeat at will.
  if (event.kind == IceEvent::Kind::RoleChanged)
    std::erase_if(events, [](const IceEvent& e) { return e.kind == IceEvent::Kind::RoleChanged; });
  events.push_back(event);
}

void IceAgent::run_conclusion_test(Instant now) {
  if (concluded_at || streams.empty()) return;
  bool all_completed = true;
  bool all_failed = true;
  for (const IceStream& s : streams) {
    if (s.state == StreamState::Running) return;
    all_completed = all_completed && s.state == StreamState::Completed;
    all_failed = all_failed && s.state == StreamState::Failed;
  }
  concluded_at = now;
  if (all_completed) queue_event(IceEvent::of(IceEvent::Kind::Completed));
  if (all_failed) queue_event(IceEvent::of(IceEvent::Kind::Failed));
}

void IceAgent::feed_relay_transaction_ids(size_t r) {
  if (r >= relays.size() || !relays[r].handle.shared()) return;
  SharedTurnClient& shared = *relays[r].handle.shared();
  while (!transaction_ids.empty()) {
    bool moved = shared.with_client([&](TurnClient& client) {
      if (client.transaction_id_room() == 0) return false;
      client.push_transaction_id(transaction_ids.front());
      return true;
    });
    if (!moved) break;
    transaction_ids.pop_front();
  }
}

void IceAgent::arm_pacing(Instant now) {
  if (next_check_at) return;
  next_check_at = last_check_at ? std::max(now, *last_check_at + pacing) : now;
}

}  // namespace tovrek::nat
