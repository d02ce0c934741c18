// What the host asks of an account's registration: register, unregister,
// move to another server address, refresh now, and the two readings of the
// binding (time to become registered after a cold start, the push echo).
// Each operation that sends runs the event pump before it returns.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::register_account(AccountId id, Instant now) {
  if (auto sent = send_register(id, false, now); !sent) return sent;
  drive(now);
  return {};
}

Result<void, Error> Agent::unregister(AccountId id, Instant now) {
  if (auto sent = send_register(id, true, now); !sent) return sent;
  drive(now);
  return {};
}

Result<void, Error> Agent::retarget(AccountId id, SocketAddress address, Instant now) {
  auto account = tables_.accounts.find(id);
  if (account == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!account->second.registrar) return make_unexpected(Error(error::NoRegistrar{}));
  if (account->second.destination == address) return {};
  account->second.destination = address;
  keepalive_changed(id);
  auto reg = registrations_.table().find(id);
  if (reg == registrations_.table().end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // Nothing pending could move: the next REGISTER of any kind goes there.
  if (!reg->second.in_flight && !reg->second.next_at) return {};
  if (auto sent = send_register(id, reg->second.removing, now); !sent) return sent;
  drive(now);
  return {};
}

Result<void, Error> Agent::refresh_binding(AccountId id, Instant now) {
  auto account = tables_.accounts.find(id);
  if (account == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!account->second.registrar) return make_unexpected(Error(error::NoRegistrar{}));
  auto reg = registrations_.table().find(id);
  if (reg == registrations_.table().end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // A stopped registration restarts only when the host registers again.
  if (reg->second.in_flight || reg->second.state == static_cast<uint8_t>(RegistrationState::Failed)) return {};
  reg->second.failures = 0;
  if (auto sent = send_register(id, false, now); !sent) {
    // Tried again when input next arrives on the account's transport.
    if (auto again = registrations_.table().find(id); again != registrations_.table().end())
      again->second.refresh_pending = true;
    return sent;
  }
  drive(now);
  return {};
}

std::optional<Duration> Agent::time_to_ready(AccountId id) const {
  if (!tables_.accounts.contains(id)) return std::nullopt;
  auto reg = registrations_.table().find(id);
  return reg == registrations_.table().end() ? std::nullopt : reg->second.time_to_ready;
}

std::optional<PushEcho> Agent::push_echo(AccountId id) const {
  if (!tables_.accounts.contains(id)) return std::nullopt;
  auto reg = registrations_.table().find(id);
  return reg == registrations_.table().end() ? std::nullopt : reg->second.push_echo;
}

void Agent::cold_start(Instant now) {
  cold_start_ = now;
  for (auto& [id, r] : registrations_.table()) r.time_to_ready.reset();
}

}  // namespace tovrek::ua
