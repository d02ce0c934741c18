#pragma once
// The host's commands on an account's REGISTER binding. Each that sends
// runs the agent's pump before it returns; the readings change nothing.
#include <cstdint>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/registration/snapshot.hpp"

namespace tovrek::ua {

class RegistrationUsage;

class RegistrationCommands : public CommandView<RegistrationUsage> {
 public:
  using CommandView::CommandView;

  // `register` is a keyword.
  Result<void, Error> register_account(AccountId id, Instant now);
  Result<void, Error> unregister(AccountId id, Instant now);
  // Moves the account's requests to `address`, and what is pending with them.
  Result<void, Error> retarget(AccountId id, SocketAddress address, Instant now);
  // A REGISTER now unless one is in flight or the registration stopped.
  Result<void, Error> refresh_binding(AccountId id, Instant now);
  // The state byte, or 255 for an unknown account.
  uint8_t registration_state(AccountId id) const;
  // From the mark to the first 2xx after it; none until measured.
  std::optional<Duration> time_to_ready(AccountId id);
  std::optional<PushEcho> push_echo(AccountId id);
  // Restarts the time-to-ready measurement from `now`; sends nothing.
  void cold_start(Instant now);
  // The record's registrar info when a request to `destination` may carry
  // the account's GRUUs.
  const RegistrarInfo* is_account_server(AccountId id, std::optional<RequestDestination> destination, Instant now);
  // The live binding written down; none otherwise. Changes nothing.
  std::optional<Bytes> freeze(AccountId id, Instant now);
  // A snapshot's binding taken over as restored; sends nothing.
  Result<void, SnapshotError> thaw(AccountId id, ByteSpan snapshot, Duration elapsed, Instant now);
};

}  // namespace tovrek::ua
