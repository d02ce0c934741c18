// The recovery ladders, rung by rung: re-registering what was distrusted,
// asking the host for transports or fresh addresses, and giving up with
// the reason the wants left. Every rung but the last arms a deadline or
// hands on at once, so no ladder waits for an answer for good.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {
namespace {

using enum RecoveryRung;

constexpr RecoveryRung kPathRestoredRungs[] = {Distrust, Reregister, Reregister, GiveUp};
constexpr RecoveryRung kHostResumedRungs[] = {Distrust, Reregister, WantTransport, Reregister, GiveUp};
constexpr RecoveryRung kAddressChangedRungs[] = {Distrust,   WantTransport, Reregister,
                                                 WantAddress, Reregister,   GiveUp};
constexpr RecoveryRung kResolutionLostRungs[] = {Distrust,   WantAddress, Reregister,
                                                 WantAddress, Reregister,  GiveUp};
constexpr RecoveryRung kInterfaceLostRungs[] = {Distrust};

bool host_is_domain_name(const std::optional<core::Uri>& uri) {
  if (!uri) return false;
  std::optional<core::SipUri> parts = uri->parts();
  return parts && parts->host.kind == core::UriHost::Kind::Name;
}

}  // namespace

std::span<const RecoveryRung> recovery_ladder(LifecycleSignal signal) {
  switch (signal) {
    case LifecycleSignal::PathUnchanged: return {};
    case LifecycleSignal::PathRestored: return kPathRestoredRungs;
    case LifecycleSignal::HostResumed: return kHostResumedRungs;
    case LifecycleSignal::AddressChanged: return kAddressChangedRungs;
    case LifecycleSignal::ResolutionLost: return kResolutionLostRungs;
    case LifecycleSignal::InterfaceLost: return kInterfaceLostRungs;
  }
  return {};
}

LifecycleState signal_state(LifecycleSignal signal) {
  switch (signal) {
    case LifecycleSignal::PathUnchanged: return LifecycleState::Running;
    case LifecycleSignal::ResolutionLost: return LifecycleState::ResolutionLost;
    case LifecycleSignal::InterfaceLost: return LifecycleState::InterfaceLost;
    default: return LifecycleState::Recovering;
  }
}

Duration recovery_delay(Duration interval, uint32_t random) {
  const uint64_t whole = interval.as_millis();
  if (whole == 0) return Duration::zero();
  const uint64_t half = whole / 2;
  const uint64_t span = whole - half + 1;
  return Duration::from_millis(half + random % span);
}

bool Agent::names_account_by_domain(AccountId id, bool registrar) const {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return false;
  return host_is_domain_name(registrar ? found->second.registrar : found->second.server_uri);
}

void Agent::recovery_step(Instant now) {
  // A rung with no delay hands on at once; looping keeps the stack flat.
  for (;;) {
    if (recovery_.position >= recovery_.ladder.size()) {
      set_next_rung(std::nullopt);
      return;
    }
    const RecoveryRung rung = recovery_.ladder[recovery_.position++];
    const LifecycleState state = lifecycle_;
    bool sent = true;
    switch (rung) {
      case Distrust: (void)distrust(); break;
      case Reregister: sent = reregister_rung(now); break;
      case WantTransport: break;  // the Lifecycle event is the ask
      case WantAddress: want_addresses_rung(now); break;
      case GiveUp: give_up_recovery(); return;
    }
    // A REGISTER success while the rung ran ended the recovery.
    if (lifecycle_ != state) return;
    const bool at_once = rung == Distrust || (rung == Reregister && !sent);
    const Duration delay =
        at_once ? Duration::zero() : recovery_delay(transaction_timeout_, hex_prefix_value(endpoint_.random_token()));
    push_event(event::Lifecycle{state, rung, delay});
    if (delay != Duration::zero()) {
      set_next_rung(now + delay);
      return;
    }
  }
}

bool Agent::reregister_rung(Instant now) {
  bool sent = false;
  std::vector<AccountId> unverified;
  for (const auto& [id, reg] : registrations_.table())
    if (static_cast<RegistrationState>(reg.state) == RegistrationState::Unverified) unverified.push_back(id);
  std::sort(unverified.begin(), unverified.end());
  for (AccountId id : unverified) {
    auto done = send_register(id, false, now);
    if (!done) {
      // Left unverified with nothing armed, it would never register again.
      register_send_failed(id, done.error(), now);
      continue;
    }
    sent = true;
    drive(now);
  }

  std::vector<SubscriptionHandle> retrying;
  for (const auto& [id, sub] : tables_.subscriptions)
    if (sub.state == SubscriptionState::Retrying && !sub.send_timer) retrying.push_back(id);
  std::sort(retrying.begin(), retrying.end());
  for (SubscriptionHandle id : retrying) {
    // A new dialog: fresh Call-ID and tag, CSeq from the start.
    std::string call_id = endpoint_.random_token();
    std::string tag = endpoint_.random_token();
    auto sub = tables_.subscriptions.find(id);
    if (sub == tables_.subscriptions.end()) continue;
    sub->second.call_id = std::make_shared<const std::string>(std::move(call_id));
    sub->second.local_tag = std::move(tag);
    sub->second.cseq = 0;
    send_subscribe(id, now);
    if (tables_.subscriptions.contains(id)) sent = true;
  }
  return sent;
}

void Agent::want_addresses_rung(Instant now) {
  recovery_.address_waits.clear();
  recovery_.address_arrived = false;
  for (AccountId id : account_ids()) {
    if (!names_account_by_domain(id, false)) continue;
    if (locations_.looking_up(id)) {
      recovery_.address_waits.push_back(id);
      continue;
    }
    locations_.set_relocate(id, std::nullopt);
    start_locate(id, now);
    if (locations_.looking_up(id)) recovery_.address_waits.push_back(id);
  }
}

void Agent::give_up_recovery() {
  const std::span<const RecoveryRung> ladder = recovery_.ladder;
  const RecoveryRung reported = recovery_.position >= 2 ? ladder[recovery_.position - 2] : GiveUp;
  RecoveryFailure reason = RecoveryFailure::Unreachable;
  auto want = std::find_if(ladder.begin(), ladder.end(),
                           [](RecoveryRung r) { return r == WantTransport || r == WantAddress; });
  if (want != ladder.end() && !recovery_.want_answered)
    reason = *want == WantTransport ? RecoveryFailure::NoTransport : RecoveryFailure::Unresolved;
  uint64_t unverified = 0;
  for (const auto& [id, reg] : registrations_.table())
    if (static_cast<RegistrationState>(reg.state) == RegistrationState::Unverified) ++unverified;
  clear_recovery(LifecycleState::GaveUp);
  push_event(event::RecoveryGaveUp{reported, reason, unverified});
}

void Agent::clear_recovery(LifecycleState state) {
  set_next_rung(std::nullopt);
  recovery_.restart({});
  lifecycle_ = state;
}

void Agent::addresses_answered(Instant now) {
  if (recovery_.last_rung() != WantAddress || !next_rung_at_) return;
  recovery_.want_answered = true;
  set_next_rung(std::nullopt);
  recovery_step(now);
}

void Agent::location_settled(AccountId account, bool located) {
  auto waiting = std::find(recovery_.address_waits.begin(), recovery_.address_waits.end(), account);
  if (waiting == recovery_.address_waits.end()) return;
  recovery_.address_waits.erase(waiting);
  if (located) recovery_.address_arrived = true;
}

void Agent::addresses_arrived(Instant now) {
  if (!recovery_.address_waits.empty() || !recovery_.address_arrived) return;
  recovery_.address_arrived = false;
  addresses_answered(now);
}

void Agent::recovery_ended_by_register() {
  if (lifecycle_ == LifecycleState::Running) return;
  clear_recovery(LifecycleState::Running);
  push_event(event::Lifecycle{LifecycleState::Running, std::nullopt, std::nullopt});
}

}  // namespace tovrek::ua
