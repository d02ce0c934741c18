// Keep-alives: a double CRLF over UDP on each account's jittered schedule,
// the endpoint's own keep-alive on TCP and TLS connections at the shortest
// interval of the accounts on them. WebSocket links ping by themselves.
// A reschedule after a pump looks only at the accounts whose interval or
// transport may have moved since the last one; a change of the lifecycle, of
// a transport or of the registrar interval has every account looked at.
#include <set>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/keepalive/jitter.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kShortestKeepalive = Duration::from_secs(1);
constexpr Duration kLongestKeepalive = Duration::from_secs(120);

bool keepalive_lifecycle(LifecycleState state) {
  return state == LifecycleState::Running || state == LifecycleState::Recovering ||
         state == LifecycleState::ResolutionLost;
}

bool keeps_binding_alive(const RegistrationRecord& r) {
  if (r.removing) return false;
  switch (static_cast<RegistrationState>(r.state)) {
    case RegistrationState::Registering:
    case RegistrationState::Registered:
    case RegistrationState::Refreshing:
    case RegistrationState::Retrying:
    case RegistrationState::Restored: return true;
    default: return false;
  }
}

// The account's keep-alive interval on `transport` while the lifecycle
// keeps paths alive and the account has somewhere to send.
std::optional<Duration> account_interval(const AccountConfig& account, AccountId id,
                                         const core::TransportSummary& transport, const Keepalives& keepalives,
                                         const Table<AccountId, RegistrationRecord>& registrations) {
  std::optional<Duration> interval;
  if (account.keepalive)
    interval = account.keepalive;
  else if (account.registrar && transport.kind == core::Transport::Udp && keepalives.behind_nat.contains(id))
    interval = keepalives.registrar_interval;
  if (account.registrar) {
    auto reg = registrations.find(id);
    if (reg == registrations.end() || !keeps_binding_alive(reg->second)) interval.reset();
  }
  return interval;
}

}  // namespace

Duration jitter_80_100(core::Endpoint& endpoint, Duration interval) {
  const std::string token = endpoint.random_token();
  uint32_t r = 0;
  for (size_t i = 0; i < 8 && i < token.size(); ++i) {
    const char c = token[i];
    r = r << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  const uint64_t percent = 80 + r % 21;
  return interval.saturating_mul(percent).divided_by(100);
}

Result<void, Error> Agent::set_registrar_keepalive(std::optional<Duration> interval, Instant now) {
  if (interval && (*interval < kShortestKeepalive || kLongestKeepalive < *interval))
    return make_unexpected(Error(error::InvalidKeepalive{*interval}));
  keepalives_.registrar_interval = interval;
  for (const auto& [id, every] : keepalives_.intervals) keepalives_.due.disarm(id);
  keepalives_.intervals.clear();
  reschedule_keepalives(now);
  return {};
}

void Agent::reschedule_keepalives(Instant now) {
  keepalives_.rescan = true;
  update_keepalives(now);
}

void Agent::update_keepalives(Instant now) {
  Keepalives& k = keepalives_;
  const bool alive = keepalive_lifecycle(lifecycle_);
  if (alive != k.alive) {
    k.alive = alive;
    k.rescan = true;
  }
  // The endpoint's own interval would otherwise go on pinging connections
  // no account keeps alive any more.
  if (!alive) endpoint_.hold_keepalives(true, now);
  std::set<AccountId> accounts = std::move(k.changed);
  k.changed.clear();
  if (k.rescan) {
    for (const auto& [id, account] : tables_.accounts) accounts.insert(id);
    for (const auto& [id, transport] : k.stream_of) accounts.insert(id);
    k.rescan = false;
  }
  // Connections whose accounts changed: their shortest interval is found again.
  std::set<core::TransportId> touched;
  auto keep_stream = [&](AccountId id, std::optional<std::pair<core::TransportId, Duration>> stream) {
    if (auto before = k.stream_of.find(id); before != k.stream_of.end()) {
      if (stream && before->second == stream->first) {
        auto& on = k.stream_accounts[stream->first];
        auto slot = on.find(id);
        if (slot->second == stream->second) return;
        slot->second = stream->second;
        touched.insert(stream->first);
        return;
      }
      auto on = k.stream_accounts.find(before->second);
      on->second.erase(id);
      if (on->second.empty()) k.stream_accounts.erase(on);
      touched.insert(before->second);
      k.stream_of.erase(before);
    }
    if (!stream) return;
    k.stream_of.emplace(id, stream->first);
    k.stream_accounts[stream->first].emplace(id, stream->second);
    touched.insert(stream->first);
  };
  for (AccountId id : accounts) {
    auto found = tables_.accounts.find(id);
    if (found == tables_.accounts.end()) {
      // A gone account's datagram schedule is dropped by the tick when due.
      keep_stream(id, std::nullopt);
      continue;
    }
    const AccountConfig& account = found->second;
    const std::optional<core::TransportSummary> transport = endpoint_.transport(account.transport);
    std::optional<Duration> interval;
    if (alive && account.destination && transport)
      interval = account_interval(account, id, *transport, k, tables_.registrations);
    if (!interval || transport->kind != core::Transport::Udp) {
      if (k.intervals.contains(id)) {
        k.due.disarm(id);
        k.intervals.erase(id);
      }
      const bool stream =
          interval && (transport->kind == core::Transport::Tcp || transport->kind == core::Transport::Tls);
      keep_stream(id, stream ? std::optional(std::pair{account.transport, *interval}) : std::nullopt);
      continue;
    }
    keep_stream(id, std::nullopt);
    auto kept = k.intervals.find(id);
    if (kept != k.intervals.end() && kept->second == *interval) continue;
    k.due.arm(id, now + jitter_80_100(endpoint_, *interval));
    k.intervals.insert_or_assign(id, *interval);
  }
  // Every connection that lost its last account first, then every one whose
  // shortest interval moved, each in transport order.
  std::vector<std::pair<core::TransportId, Duration>> moved;
  for (core::TransportId transport : touched) {
    auto on = k.stream_accounts.find(transport);
    auto before = k.streams.find(transport);
    if (on == k.stream_accounts.end()) {
      if (before == k.streams.end()) continue;
      k.streams.erase(before);
      (void)endpoint_.set_keepalive(transport, std::nullopt, now);
      continue;
    }
    Duration shortest = on->second.begin()->second;
    for (const auto& [id, interval] : on->second) shortest = std::min(shortest, interval);
    if (before != k.streams.end() && before->second == shortest) continue;
    k.streams.insert_or_assign(transport, shortest);
    moved.emplace_back(transport, shortest);
  }
  for (const auto& [transport, interval] : moved) (void)endpoint_.set_keepalive(transport, interval, now);
  if (alive) endpoint_.hold_keepalives(false, now);
}

void Agent::sweep_keepalives(Instant now) { update_keepalives(now); }

}  // namespace tovrek::ua
