// Keep-alives: a double CRLF over UDP on each account's jittered schedule,
// the endpoint's own keep-alive on TCP and TLS connections at the shortest
// interval of the accounts on them. WebSocket links ping by themselves.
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
  const bool alive = keepalive_lifecycle(lifecycle_);
  // The endpoint's own interval would otherwise go on pinging connections
  // no account keeps alive any more.
  if (!alive) endpoint_.hold_keepalives(true, now);
  std::map<core::TransportId, Duration> streams;
  for (const auto& [id, account] : tables_.accounts) {
    const std::optional<core::TransportSummary> transport = endpoint_.transport(account.transport);
    std::optional<Duration> interval;
    if (alive && account.destination && transport) {
      if (account.keepalive)
        interval = account.keepalive;
      else if (account.registrar && transport->kind == core::Transport::Udp && keepalives_.behind_nat.contains(id))
        interval = keepalives_.registrar_interval;
      if (account.registrar) {
        auto reg = tables_.registrations.find(id);
        if (reg == tables_.registrations.end() || !keeps_binding_alive(reg->second)) interval.reset();
      }
    }
    if (!interval || transport->kind != core::Transport::Udp) {
      if (keepalives_.intervals.contains(id)) schedule_keepalive(id, std::nullopt, Duration::zero());
      if (interval && (transport->kind == core::Transport::Tcp || transport->kind == core::Transport::Tls)) {
        auto [slot, fresh] = streams.try_emplace(account.transport, *interval);
        if (!fresh && *interval < slot->second) slot->second = *interval;
      }
      continue;
    }
    auto kept = keepalives_.intervals.find(id);
    if (kept != keepalives_.intervals.end() && kept->second == *interval) continue;
    schedule_keepalive(id, now + jitter_80_100(endpoint_, *interval), *interval);
  }
  for (const auto& [transport, interval] : keepalives_.streams)
    if (!streams.contains(transport)) (void)endpoint_.set_keepalive(transport, std::nullopt, now);
  for (const auto& [transport, interval] : streams) {
    auto before = keepalives_.streams.find(transport);
    if (before == keepalives_.streams.end() || before->second != interval)
      (void)endpoint_.set_keepalive(transport, interval, now);
  }
  keepalives_.streams = std::move(streams);
  if (alive) endpoint_.hold_keepalives(false, now);
}

void Agent::sweep_keepalives(Instant now) { reschedule_keepalives(now); }

}  // namespace tovrek::ua
