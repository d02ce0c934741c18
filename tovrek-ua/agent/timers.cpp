// Arming and disarming the usages' timers: the record's field and the
// agent's ordered index change together.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

// Sets `field` of the record under `key` and mirrors it in `index`; a
// missing record disarms the index entry.
template <class K, class V, class Field>
void set_timer(Table<K, V>& table, TimerIndex<K>& index, const K& key, std::optional<Instant> at, Field field) {
  auto found = table.find(key);
  if (found == table.end()) {
    index.disarm(key);
    return;
  }
  field(found->second) = at;
  index.arm(key, at);
}

}  // namespace

// A registration's state moves with its timer, so its account's keep-alive
// is looked at again.
void Agent::set_registration_timer(AccountId account, std::optional<Instant> at) {
  keepalive_changed(account);
  set_timer(tables_.registrations, timers_.registrations, account, at,
            [](RegistrationRecord& r) -> std::optional<Instant>& { return r.next_at; });
}

void Agent::set_session_timer(CallHandle call, std::optional<SessionTimer> timer) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return calls_.state().session_timers.disarm(call);
  found->second.session_timer = timer;
  calls_.state().session_timers.arm(call, timer ? std::optional(timer->due_at) : std::nullopt);
}

void Agent::set_change_retry(CallHandle call, std::optional<Instant> at) {
  set_timer(calls_.state().calls, calls_.state().change_retries, call, at,
            [](CallRecord& c) -> std::optional<Instant>& { return c.change_retry_at; });
}

void Agent::set_subscription_expiry(SubscriptionHandle subscription, std::optional<Instant> at) {
  set_timer(tables_.subscriptions, timers_.subscription_expiry, subscription, at,
            [](SubscriptionRecord& s) -> std::optional<Instant>& { return s.expiry; });
}

void Agent::set_subscription_send(SubscriptionHandle subscription, std::optional<Instant> at, uint8_t kind) {
  set_timer(tables_.subscriptions, timers_.subscription_send, subscription, at,
            [kind](SubscriptionRecord& s) -> std::optional<Instant>& {
              s.send_kind = kind;
              return s.send_timer;
            });
}

void Agent::set_call_transfer_timer(CallHandle call, std::optional<Instant> at) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end() || !found->second.received_referral) return timers_.call_transfers.disarm(call);
  found->second.received_referral->referral.expires = at;
  timers_.call_transfers.arm(call, at);
}

void Agent::set_referral_transfer_timer(CallHandle referral, std::optional<Instant> at) {
  set_timer(tables_.referrals, timers_.referral_transfers, referral, at,
            [](TransferRecord& r) -> std::optional<Instant>& { return r.referral.expires; });
}

void Agent::set_referral_decision(CallHandle referral, std::optional<Instant> at) {
  auto found = tables_.referrals.find(referral);
  if (found == tables_.referrals.end()) return timers_.referral_decisions.disarm(referral);
  if (at) found->second.lapse_at = *at;
  timers_.referral_decisions.arm(referral, at);
}

void Agent::add_verification(CallHandle call, WaitingVerification waiting) {
  timers_.verifications.arm(call, waiting.deadline);
  tables_.verifications.insert_or_assign(call, std::move(waiting));
}

std::optional<WaitingVerification> Agent::take_verification(CallHandle call) {
  timers_.verifications.disarm(call);
  auto found = tables_.verifications.find(call);
  if (found == tables_.verifications.end()) return std::nullopt;
  WaitingVerification waiting = std::move(found->second);
  tables_.verifications.erase(found);
  return waiting;
}

// The publication is due at its expiry, or at its refresh while no PUBLISH
// of it is in flight, whichever comes first.
std::optional<Instant> publication_due(const PublicationRecord& p) {
  std::optional<Instant> due = p.expires_at;
  if (p.refresh_at && !p.in_flight && (!due || *p.refresh_at < *due)) due = p.refresh_at;
  return due;
}

void Agent::publication_timers_changed(PublicationHandle publication) {
  auto found = tables_.publications.find(publication);
  timers_.publications.arm(publication,
                           found == tables_.publications.end() ? std::nullopt : publication_due(found->second));
}

}  // namespace tovrek::ua
