/*
 * Keeps the records behind call transfers: received referrals, a part per call, timer indexes, and
 * a two-way link between calls and their consultation legs. The link is written through set_leg
 * and torn down by forget_call, so that a part's leg and the reverse list in state_->legs agree.
 * As a call forks, is taken over by its answered sibling or ends, hooks copy, move or drop that
 * state. The takeover has to come before the parent is forgotten, because forgetting erases the
 * links it would move.
 */
#include "tovrek-ua/transfer/transfer_usage.hpp"

#include <algorithm>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {

TransferUsage::TransferUsage() : state_(std::make_unique<State>()) {}
// Defaulted here because destroying the unique_ptr needs State complete, and the header only
// declares it. A moved-from object holds a null state_, which the methods here dereference, so it
// may only be destroyed or assigned to.
TransferUsage::~TransferUsage() = default;
TransferUsage::TransferUsage(TransferUsage&&) noexcept = default;
TransferUsage& TransferUsage::operator=(TransferUsage&&) noexcept = default;

void TransferUsage::rekey(const KeyedHash& referrals, const KeyedHash& /*refer_transactions*/,
                          const KeyedHash& /*notify_transactions*/) {
  state_->referrals = decltype(state_->referrals)(0, referrals);
}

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

const Table<CallHandle, TransferRecord>& TransferUsage::table() const { return state_->referrals; }
Table<CallHandle, TransferRecord>& TransferUsage::table() { return state_->referrals; }

const Table<CallHandle, CallTransfer>& TransferUsage::call_table() const { return state_->calls; }
Table<CallHandle, CallTransfer>& TransferUsage::call_table() { return state_->calls; }

CallTransfer& TransferUsage::call_part(CallHandle call) { return state_->calls[call]; }

CallTransfer* TransferUsage::find_call_part(CallHandle call) {
  auto found = state_->calls.find(call);
  return found == state_->calls.end() ? nullptr : &found->second;
}

const CallTransfer* TransferUsage::find_call_part(CallHandle call) const {
  auto found = state_->calls.find(call);
  return found == state_->calls.end() ? nullptr : &found->second;
}

// The old link leaves the index before the new one is written. With 5 linked to 9, set_leg(5, 12)
// takes 5 off legs[9], drops that entry if it is now empty, then adds 5 to legs[12]. Unlinking a
// call that has no part creates none.
void TransferUsage::set_leg(CallHandle call, std::optional<CallHandle> leg) {
  CallTransfer* part = leg ? &call_part(call) : find_call_part(call);
  if (!part) return;
  if (part->leg)
    if (auto holders = state_->legs.find(*part->leg); holders != state_->legs.end()) {
      std::erase(holders->second, call);
      if (holders->second.empty()) state_->legs.erase(holders);
    }
  part->leg = leg;
  if (!leg) return;
  std::vector<CallHandle>& holders = state_->legs[*leg];
  if (std::find(holders.begin(), holders.end(), call) == holders.end()) holders.push_back(call);
}

void TransferUsage::forget_call(CallHandle call) {
  if (auto holders = state_->legs.find(call); holders != state_->legs.end()) {
    // The list is moved out and its entry erased first, so each holder's leg can be reset directly
    // with no index left to update.
    const std::vector<CallHandle> linked = std::move(holders->second);
    state_->legs.erase(holders);
    for (CallHandle id : linked)
      if (CallTransfer* part = find_call_part(id); part && part->leg == call) part->leg.reset();
  }
  // Must run before the erase: set_leg reads this call's own leg from its part to take the call
  // off that leg's list.
  set_leg(call, std::nullopt);
  state_->calls.erase(call);
}

// Only the referral is copied, not the leg; a call without a referral gives its sibling no part.
void TransferUsage::call_forked(CallHandle call, CallHandle sibling) {
  const CallTransfer* part = find_call_part(call);
  if (part && part->referral) call_part(sibling).referral = part->referral;
}

void TransferUsage::call_took_over(const UsageContext& ctx, CallHandle parent, CallHandle call) {
  if (ctx.calls().contains(parent)) {
    const CallTransfer* part = find_call_part(parent);
    const std::optional<CallHandle> leg = part ? part->leg : std::nullopt;
    set_leg(parent, std::nullopt);
    set_leg(call, leg);
  }
  if (auto holders = state_->legs.find(parent); holders != state_->legs.end()) {
    // A copy, because set_leg edits and may erase the list being walked. If call 3 has leg 7 and 8
    // takes over from 7, legs[7] = {3} goes and legs[8] = {3} replaces it.
    const std::vector<CallHandle> linked = holders->second;
    for (CallHandle id : linked)
      if (const CallTransfer* part = find_call_part(id); part && part->leg == parent && ctx.calls().contains(id))
        set_leg(id, call);
  }
}

void TransferUsage::refer_moved(UsageContext& ctx, CallHandle call, core::TransactionId old_key,
                                core::TransactionId new_key, CallRequestKind kind) {
  CallTransfer* part = find_call_part(call);
  // A move of some other request leaves the part alone. The stored key then follows the REFER, so
  // that a further resend still matches.
  if (!part || part->pending_refer != old_key) return;
  part->pending_refer = new_key;
  // The REFER went again on the dialog's next CSeq, and the transferee's
  // NOTIFYs name the one it accepted.
  std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(call);
  if (kind == CallRequestKind::Refer && part->refer_subscription && dialog) {
    std::optional<core::DialogIdentity> identity = ctx.endpoint().dialog_identity(*dialog);
    part->refer_subscription = ReferSubscription{identity ? identity->local_seq : std::nullopt};
  }
}

// The record's expiry and the index change together; a missing record
// (or a call without a received referral) disarms the entry.
void TransferUsage::set_call_transfer_timer(UsageContext& ctx, CallHandle call, std::optional<Instant> at) {
  CallTransfer* part = ctx.calls().contains(call) ? find_call_part(call) : nullptr;
  if (!part || !part->received_referral) return state_->call_transfers.disarm(call);
  part->received_referral->referral.expires = at;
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
  // Disarming leaves lapse_at at its last value; only the index entry goes.
  if (at) found->second.lapse_at = *at;
  state_->referral_decisions.arm(referral, at);
}

static_assert(Usage<TransferUsage>);

}  // namespace tovrek::ua
