// Keep-alives: a double CRLF over UDP on each account's jittered schedule,
// the endpoint's own keep-alive on TCP and TLS connections at the shortest
// interval of the accounts on them. WebSocket links ping by themselves.
// A reschedule after a pump looks only at the accounts whose interval or
// transport may have moved since the last one; a change of the lifecycle, of
// a transport or of the registrar interval has every account looked at.
#include "tovrek-ua/keepalive/keepalive_usage.hpp"

#include <set>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/keepalive/jitter.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
namespace {

// The account's keep-alive interval on `transport` while the lifecycle
// keeps paths alive and the account has somewhere to send.
std::optional<Duration> account_interval(const AccountConfig& account, AccountId id,
                                         const core::TransportSummary& transport, const KeySet<AccountId>& behind_nat,
                                         std::optional<Duration> registrar_interval,
                                         const RegistrationUsage& registrations) {
  std::optional<Duration> interval;
  if (account.keepalive)
    interval = account.keepalive;
  else if (account.registrar && transport.kind == core::Transport::Udp && behind_nat.contains(id))
    interval = registrar_interval;
  if (account.registrar && !registrations.keeps_alive(id)) interval.reset();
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

void KeepaliveUsage::schedule(AccountId account, std::optional<Instant> first, Duration interval) {
  changed(account);
  due_.arm(account, first);
  if (first)
    intervals_.insert_or_assign(account, interval);
  else
    intervals_.erase(account);
}

void KeepaliveUsage::mapping_changed(AccountId account, bool behind_nat) {
  changed(account);
  if (behind_nat)
    behind_nat_.insert(account);
  else
    behind_nat_.erase(account);
}

void KeepaliveUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (AccountId id : due_.due(now)) {
    const AccountConfig* account = ctx.account(id);
    auto interval = intervals_.find(id);
    if (!account || interval == intervals_.end()) {
      schedule(id, std::nullopt, {});
      continue;
    }
    if (account->destination) {
      static const core::SharedBytes kCrlfCrlf = std::make_shared<const Bytes>(Bytes{'\r', '\n', '\r', '\n'});
      queue_.push(core::OutboundMessage{*account->destination, std::nullopt, kCrlfCrlf, account->transport,
                                        core::Transport::Udp});
    }
    due_.arm(id, now + jitter_80_100(ctx.endpoint(), interval->second));
  }
}

void KeepaliveUsage::update(UsageContext& ctx, Instant now) {
  core::Endpoint& endpoint = ctx.endpoint();
  const Table<AccountId, AccountConfig>& accounts_table = ctx.accounts();
  const RegistrationUsage& registrations = ctx.registrations();
  const bool alive = ctx.lifecycle_keeps_paths();
  if (alive != alive_) {
    alive_ = alive;
    rescan_ = true;
  }
  // The endpoint's own interval would otherwise go on pinging connections
  // no account keeps alive any more.
  if (!alive) endpoint.hold_keepalives(true, now);
  std::set<AccountId> accounts = std::move(changed_);
  changed_.clear();
  if (rescan_) {
    for (const auto& [id, account] : accounts_table) accounts.insert(id);
    for (const auto& [id, transport] : stream_of_) accounts.insert(id);
    rescan_ = false;
  }
  // Connections whose accounts changed: their shortest interval is found again.
  std::set<core::TransportId> touched;
  auto keep_stream = [&](AccountId id, std::optional<std::pair<core::TransportId, Duration>> stream) {
    if (auto before = stream_of_.find(id); before != stream_of_.end()) {
      if (stream && before->second == stream->first) {
        auto& on = stream_accounts_[stream->first];
        auto slot = on.find(id);
        if (slot->second == stream->second) return;
        slot->second = stream->second;
        touched.insert(stream->first);
        return;
      }
      auto on = stream_accounts_.find(before->second);
      on->second.erase(id);
      if (on->second.empty()) stream_accounts_.erase(on);
      touched.insert(before->second);
      stream_of_.erase(before);
    }
    if (!stream) return;
    stream_of_.emplace(id, stream->first);
    stream_accounts_[stream->first].emplace(id, stream->second);
    touched.insert(stream->first);
  };
  for (AccountId id : accounts) {
    auto found = accounts_table.find(id);
    if (found == accounts_table.end()) {
      // A gone account's datagram schedule is dropped by the tick when due.
      keep_stream(id, std::nullopt);
      continue;
    }
    const AccountConfig& account = found->second;
    const std::optional<core::TransportSummary> transport = endpoint.transport(account.transport);
    std::optional<Duration> interval;
    if (alive && account.destination && transport)
      interval = account_interval(account, id, *transport, behind_nat_, registrar_interval_, registrations);
    if (!interval || transport->kind != core::Transport::Udp) {
      if (intervals_.contains(id)) {
        due_.disarm(id);
        intervals_.erase(id);
      }
      const bool stream =
          interval && (transport->kind == core::Transport::Tcp || transport->kind == core::Transport::Tls);
      keep_stream(id, stream ? std::optional(std::pair{account.transport, *interval}) : std::nullopt);
      continue;
    }
    keep_stream(id, std::nullopt);
    auto kept = intervals_.find(id);
    if (kept != intervals_.end() && kept->second == *interval) continue;
    due_.arm(id, now + jitter_80_100(endpoint, *interval));
    intervals_.insert_or_assign(id, *interval);
  }
  // Every connection that lost its last account first, then every one whose
  // shortest interval moved, each in transport order.
  std::vector<std::pair<core::TransportId, Duration>> moved;
  for (core::TransportId transport : touched) {
    auto on = stream_accounts_.find(transport);
    auto before = streams_.find(transport);
    if (on == stream_accounts_.end()) {
      if (before == streams_.end()) continue;
      streams_.erase(before);
      (void)endpoint.set_keepalive(transport, std::nullopt, now);
      continue;
    }
    Duration shortest = on->second.begin()->second;
    for (const auto& [id, interval] : on->second) shortest = std::min(shortest, interval);
    if (before != streams_.end() && before->second == shortest) continue;
    streams_.insert_or_assign(transport, shortest);
    moved.emplace_back(transport, shortest);
  }
  for (const auto& [transport, interval] : moved) (void)endpoint.set_keepalive(transport, interval, now);
  if (alive) endpoint.hold_keepalives(false, now);
}

static_assert(Usage<KeepaliveUsage>);

}  // namespace tovrek::ua
