#include "tovrek-ua/probe/probe_usage.hpp"

#include <memory>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/probe/records.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

std::optional<core::TransactionId> challenged_transaction(const core::EndpointEvent& event) {
  if (const auto* c = event.get<ee::Challenged>()) return c->transaction;
  if (const auto* c = event.get<ee::TokenChallenged>()) return c->transaction;
  return std::nullopt;
}

}  // namespace

ProbeUsage::ProbeUsage() : state_(std::make_unique<State>()) {}
ProbeUsage::ProbeUsage(ProbeUsage&&) noexcept = default;
ProbeUsage& ProbeUsage::operator=(ProbeUsage&&) noexcept = default;
ProbeUsage::~ProbeUsage() = default;

void ProbeUsage::rekey(const KeyedHash& probes, const KeyedHash& transactions, const KeyedHash& declined) {
  state_->probes = decltype(state_->probes)(0, probes);
  state_->transactions = decltype(state_->transactions)(0, transactions);
  state_->declined = decltype(state_->declined)(0, declined);
}

Passed ProbeUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  State& s = *state_;
  if (auto challenged = challenged_transaction(event)) {
    if (!s.declined.contains(*challenged)) return event;
    ctx.endpoint().drop_pending_challenge(*challenged);
    return std::nullopt;
  }

  std::optional<core::TransactionId> transaction;
  if (const auto* r = event.get<ee::Response>()) transaction = core::TransactionId(r->transaction);
  else if (const auto* f = event.get<ee::RequestFailed>()) transaction = core::TransactionId(f->transaction);
  if (!transaction) return event;
  auto entry = s.transactions.find(*transaction);
  if (entry == s.transactions.end()) return event;
  const ProbeHandle probe = entry->second;

  ProbeOutcome outcome;
  if (const auto* r = event.get<ee::Response>()) {
    const uint16_t code = r->status.code();
    if (code < 200) return std::nullopt;
    if (code == 401 || code == 407) s.declined.insert(*transaction);
    auto record = s.probes.find(probe);
    const Instant sent_at = record != s.probes.end() ? record->second.sent_at : now;
    outcome = probe_outcome::Answered{r->status, now - sent_at};
  } else if (event.get<ee::RequestFailed>()->reason == core::RequestFailure::TransportFailed) {
    outcome = probe_outcome::TransportFailed{};
  } else {
    outcome = probe_outcome::TimedOut{};
  }

  s.transactions.erase(entry);
  AccountId account = 0;
  if (auto record = s.probes.find(probe); record != s.probes.end()) {
    account = record->second.account;
    s.probes.erase(record);
  }
  ctx.push_event(event::ServerProbed{probe, account, outcome});
  return std::nullopt;
}

void ProbeUsage::sweep(UsageContext& /*ctx*/, Instant /*now*/) { state_->declined.clear(); }

bool ProbeUsage::owns(core::TransactionId transaction) const { return state_->transactions.contains(transaction); }
bool ProbeUsage::contains(ProbeHandle probe) const { return state_->probes.contains(probe); }
bool ProbeUsage::has_requests_in_flight() const { return !state_->probes.empty(); }

const Table<ProbeHandle, ProbeRecord>& ProbeUsage::table() const { return state_->probes; }
const Table<core::TransactionId, ProbeHandle>& ProbeUsage::transactions() const { return state_->transactions; }
const KeySet<core::TransactionId>& ProbeUsage::declined() const { return state_->declined; }

static_assert(Usage<ProbeUsage>);

}  // namespace tovrek::ua
