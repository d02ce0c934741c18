// The host's location commands and the agent's entries into the locate
// usage; the re-registration a moved location asks for is the
// registration's.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

void Agent::start_locate(AccountId id, Instant now) {
  UsageContext ctx = context();
  locations_.start(ctx, id, now);
}

Result<void, Error> Agent::looked_up(AccountId id, std::string_view name, const core::DnsAnswer& answer,
                                     Instant now) {
  UsageContext ctx = context();
  auto taken = locations_.looked_up(ctx, id, name, answer, now);
  if (!taken) return make_unexpected(std::move(taken.error()));
  if (!*taken) return {};
  lifecycle_.addresses_arrived(ctx, now);
  drive(now);
  return {};
}

void Agent::reregister_on_new_target(AccountId id, Instant now) {
  auto reg = registrations_.table().find(id);
  if (reg == registrations_.table().end() || reg->second.removing) return;
  const auto state = static_cast<RegistrationState>(reg->second.state);
  const bool active = reg->second.in_flight || state == RegistrationState::Registering ||
                      state == RegistrationState::Registered || state == RegistrationState::Refreshing ||
                      state == RegistrationState::Retrying || state == RegistrationState::Restored;
  if (!active) return;
  if (auto sent = send_register(id, false, now); !sent) register_send_failed(id, sent.error(), now);
}

}  // namespace tovrek::ua
