#pragma once
// The registration usage: each account's REGISTER binding. Other usages
// read a binding only through the const calls here (its state, what the
// registrar granted, whether it keeps a keep-alive going); its records stay
// in this folder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

struct RegistrationRecord;

class RegistrationUsage {
 public:
  struct State;

  RegistrationUsage();
  ~RegistrationUsage();
  RegistrationUsage(RegistrationUsage&&) noexcept;
  RegistrationUsage& operator=(RegistrationUsage&&) noexcept;

  // Rebuilds the table under the key the agent drew at its place.
  void rekey(const KeyedHash& records);

  bool contains(AccountId id) const;
  // The state byte, or 255 for an unknown account.
  uint8_t state(AccountId id) const;
  // What the registrar's last 2xx said, once one came.
  const RegistrarInfo* registrar_info(AccountId id) const;
  // The refresh, retry or end of a wait the binding is due at.
  std::optional<Instant> next_at(AccountId id) const;
  // The REGISTER the account has in flight.
  std::optional<core::TransactionId> in_flight(AccountId id) const;
  // Whether the binding is one a keep-alive holds open: being set up,
  // live, refreshing, retrying or restored, and not being removed.
  bool keeps_alive(AccountId id) const;
  // The binding's registrar info when a request to `destination` may carry
  // the account's GRUUs: its own transport and server while the binding is
  // live. No destination counts as the account's server.
  const RegistrarInfo* is_account_server(const Table<AccountId, AccountConfig>& accounts, AccountId id,
                                         std::optional<RequestDestination> destination, Instant now) const;

  // The Contact the account's other requests send: a GRUU once one was
  // granted (`info` from is_account_server), else the plain contact.
  static std::string contact_value(const AccountConfig& account, const RegistrarInfo* info, bool prefer_temporary);

  // The bindings by account; tests and the agent's registration commands.
  const Table<AccountId, RegistrationRecord>& table() const;
  Table<AccountId, RegistrationRecord>& table();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
