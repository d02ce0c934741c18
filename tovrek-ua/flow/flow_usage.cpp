// Connection flows: an account on a connection of its own asks the host
// for it, waits ten seconds, and asks again once it closes or fails, never
// sooner than ten seconds after it last asked.
#include "tovrek-ua/flow/flow_usage.hpp"

#include <algorithm>
#include <set>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kConnectionWait = Duration::from_secs(10);

// An account that never registers opens its own connection by itself.
bool starts_own_flow(const AccountConfig& account) { return !account.registrar && account.stream_protocol; }

}  // namespace

FlowCheck FlowUsage::check(UsageContext& ctx, AccountId id, Instant now) {
  const AccountConfig* account = ctx.account(id);
  if (!account || !account->stream_protocol || !account->destination) return FlowCheck::ready();
  if (auto transport = ctx.endpoint().transport_for(*account->stream_protocol, *account->destination)) {
    ctx.set_account_transport(id, *transport);
    connection_requests_.erase(id);
    put_off_.erase(id);
    return FlowCheck::ready();
  }
  if (auto asked = connection_requests_.find(id); asked != connection_requests_.end()) {
    const Instant until = asked->second + kConnectionWait;
    if (now < until) return FlowCheck::wait_until(until);
    connection_requests_.erase(asked);
    return FlowCheck::gave_up();
  }
  if (auto last = last_asked_.find(id); last != last_asked_.end() && now < last->second + kConnectionWait) {
    const Instant until = last->second + kConnectionWait;
    put_off_.insert_or_assign(id, until);
    return FlowCheck::wait_until(until);
  }
  connection_requests_.insert_or_assign(id, now);
  last_asked_.insert_or_assign(id, now);
  put_off_.erase(id);
  ctx.push_event(event::TransportWanted{*account->stream_protocol, *account->destination, 0, 0});
  return FlowCheck::wait_until(now + kConnectionWait);
}

void FlowUsage::sweep(UsageContext& ctx, Instant now) {
  // Connections that closed or failed are asked for again in this pump.
  std::vector<AccountId> reask = std::move(reask_);
  reask_.clear();
  for (AccountId id : reask) (void)check(ctx, id, now);

  // Accounts that never register start their flow once they know where to,
  // and again when owed a re-registration; the rest wait on their list.
  std::set<AccountId> starting;
  for (auto it = unstarted_.begin(); it != unstarted_.end();) {
    const AccountConfig* account = ctx.account(*it);
    if (!account || !starts_own_flow(*account) || started_.contains(*it)) {
      it = unstarted_.erase(it);
      continue;
    }
    if (account->destination) starting.insert(*it);
    ++it;
  }
  for (AccountId id : ctx.registrations().reregistrations()) {
    const AccountConfig* account = ctx.account(id);
    if (account && starts_own_flow(*account) && account->destination) starting.insert(id);
  }
  for (AccountId id : starting) {
    started_.insert(id);
    unstarted_.erase(id);
    (void)check(ctx, id, now);
  }
}

void FlowUsage::handle_timeout(UsageContext& ctx, Instant now) {
  std::vector<AccountId> due;
  for (const auto& [id, at] : put_off_)
    if (!(now < at)) due.push_back(id);
  for (AccountId id : due) {
    put_off_.erase(id);
    (void)check(ctx, id, now);
  }
}

std::optional<Instant> FlowUsage::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [id, at] : put_off_)
    if (!best || at < *best) best = at;
  return best;
}

void FlowUsage::account_added(AccountId id, const AccountConfig& config) {
  if (!config.registrar && config.stream_protocol) unstarted_.insert(id);
}

void FlowUsage::connection_lost(AccountId id) {
  connection_requests_.erase(id);
  reask_.push_back(id);
}

// The host moved the account: its new connection may be asked for at once.
void FlowUsage::forget_connection(AccountId id) {
  connection_requests_.erase(id);
  last_asked_.erase(id);
  put_off_.erase(id);
  started_.erase(id);
  unstarted_.insert(id);
}

void FlowUsage::forget_account(AccountId id) {
  connection_requests_.erase(id);
  last_asked_.erase(id);
  put_off_.erase(id);
  started_.erase(id);
  unstarted_.erase(id);
  std::erase(reask_, id);
}

std::vector<AccountId> FlowUsage::waiting() const {
  std::vector<AccountId> out;
  for (const auto& [id, at] : connection_requests_) out.push_back(id);
  for (const auto& [id, at] : put_off_)
    if (!connection_requests_.contains(id)) out.push_back(id);
  return out;
}

static_assert(Usage<FlowUsage>);

}  // namespace tovrek::ua
