// The host's lifecycle commands, handed to the lifecycle usage, and what
// the recovery ladder asks of the usages whose records the agent keeps.
#include <algorithm>
#include <functional>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

void Agent::lifecycle_signal(uint8_t signal, Instant now) {
  UsageContext ctx = context();
  lifecycle_.signal(ctx, signal, now);
}

SuspendCounts Agent::suspending(Instant now) {
  UsageContext ctx = context();
  return lifecycle_.suspending(ctx, now);
}

uint8_t Agent::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  UsageContext ctx = context();
  return lifecycle_.network_changed(ctx, from, to, now);
}

void Agent::recovery_ended_by_register() {
  UsageContext ctx = context();
  lifecycle_.recovery_ended_by_register(ctx);
}

size_t Agent::distrust_registrations(const std::function<bool(AccountId)>& counts) {
  std::vector<AccountId> registrations;
  for (const auto& [id, reg] : registrations_.table())
    if (counts(id)) registrations.push_back(id);
  std::sort(registrations.begin(), registrations.end());
  size_t unverified = 0;
  std::vector<AccountId> noted;
  for (AccountId id : registrations) {
    RegistrationRecord& reg = registrations_.table().at(id);
    // A removal keeps its REGISTER: forgetting it would leave the host
    // never told that the unregistration ended.
    if (reg.removing) continue;
    if (reg.in_flight) indexes_.register_transactions.erase(*reg.in_flight);
    reg.in_flight.reset();
    reg.registrar_info.reset();
    set_registration_timer(id, std::nullopt);
    switch (static_cast<RegistrationState>(reg.state)) {
      case RegistrationState::Registering:
      case RegistrationState::Registered:
      case RegistrationState::Refreshing:
      case RegistrationState::Retrying:
      case RegistrationState::Restored:
        reg.state = static_cast<uint8_t>(RegistrationState::Unverified);
        if (unverified != SIZE_MAX) ++unverified;
        noted.push_back(id);
        break;
      default: break;
    }
  }
  for (AccountId id : noted) push_event(event::Unverified{id});
  return unverified;
}

bool Agent::reregister_unverified(Instant now) {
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
  return sent;
}

uint64_t Agent::unverified_registrations() const {
  uint64_t unverified = 0;
  for (const auto& [id, reg] : registrations_.table())
    if (static_cast<RegistrationState>(reg.state) == RegistrationState::Unverified) ++unverified;
  return unverified;
}

bool Agent::call_follows_address_change(CallHandle call) const {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return false;
  const CallRecord& record = found->second;
  if (!record.dialog) return false;
  switch (record.state) {
    case CallState::Confirmed:
    case CallState::Consulting: return true;
    case CallState::Calling:
    case CallState::Incoming:
    case CallState::Ringing:
    case CallState::EarlyMedia: return record.state_flag;
    default: return false;
  }
}

}  // namespace tovrek::ua
