// The two ends of every failed registration: a jittered retry, or a stop.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {

void Agent::schedule_registration(AccountId account, std::optional<core::StatusCode> status,
                                  std::optional<core::RawMessage> response, std::optional<uint32_t> retry_after,
                                  Instant now) {
  const uint32_t random = hex_prefix_value(endpoint_.random_token());
  auto reg = registrations_.table().find(account);
  if (reg == registrations_.table().end()) return;
  RegistrationRecord& r = reg->second;
  if (r.failures != UINT32_MAX) ++r.failures;
  // A route set learned before a refusal is not trusted for the retry.
  if (status && r.registrar_info) r.registrar_info->service_route.clear();
  Duration wait = backoff_delay(r.failures, random);
  if (retry_after) wait = std::max(wait, Duration::from_secs(*retry_after));
  if (!r.removing) r.state = static_cast<uint8_t>(RegistrationState::Retrying);
  r.in_flight.reset();
  set_registration_timer(account, now + wait);
  push_event(event::RegistrationFailed{account, RegistrationFailure::Unreachable, status,
                                       Duration::from_secs(wait.secs()), std::move(response)});
}

void Agent::registration_failed(AccountId account, RegistrationFailure reason, std::optional<core::StatusCode> status,
                                std::optional<core::RawMessage> response) {
  if (auto reg = registrations_.table().find(account); reg != registrations_.table().end()) {
    RegistrationRecord& r = reg->second;
    r.state = static_cast<uint8_t>(RegistrationState::Failed);
    r.in_flight.reset();
    r.removing = false;
    set_registration_timer(account, std::nullopt);
    if (r.registrar_info) r.registrar_info->service_route.clear();
  }
  push_event(event::RegistrationFailed{account, reason, status, std::nullopt, std::move(response)});
}

}  // namespace tovrek::ua
