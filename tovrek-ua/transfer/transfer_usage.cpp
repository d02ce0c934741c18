#include "tovrek-ua/transfer/transfer_usage.hpp"

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {

TransferUsage::TransferUsage() : state_(std::make_unique<State>()) {}
TransferUsage::~TransferUsage() = default;
TransferUsage::TransferUsage(TransferUsage&&) noexcept = default;
TransferUsage& TransferUsage::operator=(TransferUsage&&) noexcept = default;

void TransferUsage::rekey(const KeyedHash& referrals, const KeyedHash& refer_transactions,
                          const KeyedHash& notify_transactions) {
  state_->referrals = decltype(state_->referrals)(0, referrals);
  state_->refer_transactions = decltype(state_->refer_transactions)(0, refer_transactions);
  state_->notify_transactions = decltype(state_->notify_transactions)(0, notify_transactions);
}

void TransferUsage::set_referrals(bool on) { state_->referrals_on = on; }

std::optional<Instant> TransferUsage::next_deadline() const {
  std::optional<Instant> best = state_->call_transfers.earliest();
  for (std::optional<Instant> at : {state_->referral_transfers.earliest(), state_->referral_decisions.earliest()})
    if (at && (!best || *at < *best)) best = at;
  return best;
}

bool TransferUsage::contains(CallHandle id) const { return state_->referrals.contains(id); }

std::optional<AccountId> TransferUsage::referral_account(CallHandle id) const {
  auto found = state_->referrals.find(id);
  return found == state_->referrals.end() ? std::nullopt : std::optional(found->second.account);
}

uint8_t TransferUsage::referral_kind(CallHandle id) const {
  auto found = state_->referrals.find(id);
  return found != state_->referrals.end() && found->second.referral.pending ? 1 : 0;
}

const Table<CallHandle, TransferRecord>& TransferUsage::table() const { return state_->referrals; }
Table<CallHandle, TransferRecord>& TransferUsage::table() { return state_->referrals; }

CallUsage::State& TransferUsage::call_tables(UsageContext& ctx) { return ctx.agent().calls().state(); }
const CallUsage::State& TransferUsage::call_tables(const UsageContext& ctx) { return ctx.calls().state(); }

// The record's expiry and the index change together; a missing record
// (or a call without a received referral) disarms the entry.
void TransferUsage::set_call_transfer_timer(UsageContext& ctx, CallHandle call, std::optional<Instant> at) {
  CallUsage::State& calls = call_tables(ctx);
  auto found = calls.calls.find(call);
  if (found == calls.calls.end() || !found->second.received_referral) return state_->call_transfers.disarm(call);
  found->second.received_referral->referral.expires = at;
  state_->call_transfers.arm(call, at);
}

void TransferUsage::set_referral_transfer_timer(CallHandle referral, std::optional<Instant> at) {
  auto found = state_->referrals.find(referral);
  if (found == state_->referrals.end()) return state_->referral_transfers.disarm(referral);
  found->second.referral.expires = at;
  state_->referral_transfers.arm(referral, at);
}

void TransferUsage::set_referral_decision(CallHandle referral, std::optional<Instant> at) {
  auto found = state_->referrals.find(referral);
  if (found == state_->referrals.end()) return state_->referral_decisions.disarm(referral);
  if (at) found->second.lapse_at = *at;
  state_->referral_decisions.arm(referral, at);
}

static_assert(Usage<TransferUsage>);

}  // namespace tovrek::ua
