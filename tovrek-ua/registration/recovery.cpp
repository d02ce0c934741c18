// What the host's recovery asks of the bindings: distrust the live ones,
// register the unverified ones again, and count them.
#include <algorithm>
#include <functional>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

size_t RegistrationUsage::distrust(UsageContext& ctx, const std::function<bool(AccountId)>& counts) {
  std::vector<AccountId> registrations;
  for (const auto& [id, reg] : state_->records)
    if (counts(id)) registrations.push_back(id);
  std::sort(registrations.begin(), registrations.end());
  size_t unverified = 0;
  std::vector<AccountId> noted;
  for (AccountId id : registrations) {
    RegistrationRecord& reg = state_->records.at(id);
    // A removal keeps its REGISTER: forgetting it would leave the host
    // never told that the unregistration ended.
    if (reg.removing) continue;
    if (reg.in_flight) state_->transactions.erase(*reg.in_flight);
    reg.in_flight.reset();
    reg.registrar_info.reset();
    set_timer(ctx, id, std::nullopt);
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
  for (AccountId id : noted) ctx.push_event(event::Unverified{id});
  return unverified;
}

// Each send pumps, so the ids are collected first and nothing of the
// records is kept across a send.
bool RegistrationUsage::reregister_unverified(UsageContext& ctx, Instant now) {
  bool sent = false;
  std::vector<AccountId> unverified;
  for (const auto& [id, reg] : state_->records)
    if (static_cast<RegistrationState>(reg.state) == RegistrationState::Unverified) unverified.push_back(id);
  std::sort(unverified.begin(), unverified.end());
  for (AccountId id : unverified) {
    auto done = send_register(ctx, id, false, now);
    if (!done) {
      // Left unverified with nothing armed, it would never register again.
      register_send_failed(ctx, id, done.error(), now);
      continue;
    }
    sent = true;
    ctx.pump(now);
  }
  return sent;
}

uint64_t RegistrationUsage::unverified() const {
  uint64_t unverified = 0;
  for (const auto& [id, reg] : state_->records)
    if (static_cast<RegistrationState>(reg.state) == RegistrationState::Unverified) ++unverified;
  return unverified;
}

}  // namespace tovrek::ua
