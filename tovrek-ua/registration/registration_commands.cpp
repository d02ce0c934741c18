#include "tovrek-ua/registration/registration_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

Result<void, Error> RegistrationCommands::register_account(AccountId id, Instant now) {
  UsageContext ctx = context();
  if (auto sent = usage().send_register(ctx, id, false, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::unregister(AccountId id, Instant now) {
  UsageContext ctx = context();
  if (auto sent = usage().send_register(ctx, id, true, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::retarget(AccountId id, SocketAddress address, Instant now) {
  UsageContext c = context();
  const AccountConfig* account = c.account(id);
  if (!account) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!account->registrar) return make_unexpected(Error(error::NoRegistrar{}));
  if (account->destination == address) return {};
  c.set_account_destination(id, address);
  RegistrationUsage::State& state = *usage().state_;
  auto reg = state.records.find(id);
  if (reg == state.records.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // Nothing pending could move: the next REGISTER of any kind goes there.
  if (!reg->second.in_flight && !state.timers.at(id)) return {};
  if (auto sent = usage().send_register(c, id, reg->second.removing, now); !sent) return sent;
  after_command(now);
  return {};
}

Result<void, Error> RegistrationCommands::refresh_binding(AccountId id, Instant now) {
  UsageContext ctx = context();
  return usage().refresh_binding(ctx, id, now);
}

uint8_t RegistrationCommands::registration_state(AccountId id) const { return usage().state(id); }

std::optional<Duration> RegistrationCommands::time_to_ready(AccountId id) {
  if (!context().accounts().contains(id)) return std::nullopt;
  const auto& records = usage().state_->records;
  auto reg = records.find(id);
  return reg == records.end() ? std::nullopt : reg->second.time_to_ready;
}

std::optional<PushEcho> RegistrationCommands::push_echo(AccountId id) {
  if (!context().accounts().contains(id)) return std::nullopt;
  const auto& records = usage().state_->records;
  auto reg = records.find(id);
  return reg == records.end() ? std::nullopt : reg->second.push_echo;
}

void RegistrationCommands::cold_start(Instant now) {
  RegistrationUsage::State& state = *usage().state_;
  state.cold_start = now;
  for (auto& [id, r] : state.records) r.time_to_ready.reset();
}

const RegistrarInfo* RegistrationCommands::is_account_server(AccountId id,
                                                             std::optional<RequestDestination> destination,
                                                             Instant now) {
  return usage().is_account_server(context().accounts(), id, destination, now);
}

std::optional<Bytes> RegistrationCommands::freeze(AccountId id, Instant now) {
  return usage().freeze(context().accounts(), id, now);
}

Result<void, SnapshotError> RegistrationCommands::thaw(AccountId id, ByteSpan snapshot, Duration elapsed, Instant now) {
  UsageContext ctx = context();
  return usage().thaw(ctx, id, snapshot, elapsed, now);
}

}  // namespace tovrek::ua
