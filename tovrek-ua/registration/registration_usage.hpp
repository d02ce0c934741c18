#pragma once
// The registration usage: each account's REGISTER binding. Other usages
// read a binding only through the const calls here (what the registrar
// granted, whether it keeps a keep-alive going); its records, REGISTER
// transactions and timers stay in this folder, and the host's commands
// reach them through their view.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/registration/binding_refresh.hpp"
#include "tovrek-ua/registration/state.hpp"
#include "tovrek-ua/registration/binding_control.hpp"

namespace tovrek::ua {

struct RegistrationRecord;

class RegistrationUsage final : public BindingControl, public BindingRefresh {
 public:
  struct State;

  RegistrationUsage();
  ~RegistrationUsage();
  RegistrationUsage(RegistrationUsage&&) noexcept;
  RegistrationUsage& operator=(RegistrationUsage&&) noexcept;

  // Rebuilds the tables under the keys the agent drew at their places.
  void rekey(const KeyedHash& records, const KeyedHash& transactions);

  // The new account's record: its Call-ID drawn now, idle when it has a
  // registrar; sends nothing.
  void account_added(UsageContext& ctx, AccountId id, const AccountConfig& config);
  // The account's record, timer and REGISTER transactions go.
  void forget_account(AccountId id);

  bool contains(AccountId id) const;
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

  // A REGISTER now unless one is in flight or the registration stopped; a
  // send that fails is tried again when input next arrives on the
  // account's transport.
  Result<void, Error> refresh_binding(UsageContext& ctx, AccountId id, Instant now);

  // Sends the account's REGISTER (a removal when `remove`): now, after its
  // server is located, or after its own connection is there.
  Result<void, Error> send_register(UsageContext& ctx, AccountId id, bool remove, Instant now);
  // A REGISTER that could not be sent: an unreachable contact stops the
  // registration, anything else retries.
  void register_send_failed(UsageContext& ctx, AccountId id, const Error& error, Instant now);
  // Counts a failure and retries after a jittered back-off, never sooner
  // than a Retry-After.
  void schedule_registration(UsageContext& ctx, AccountId id, std::optional<core::StatusCode> status,
                             std::optional<core::RawMessage> response, std::optional<uint32_t> retry_after,
                             Instant now);
  // Stops: state failed, nothing scheduled.
  void registration_failed(UsageContext& ctx, AccountId id, RegistrationFailure reason,
                           std::optional<core::StatusCode> status, std::optional<core::RawMessage> response);
  // A located account moved to another address: an active binding
  // registers there at once.
  void reregister_on_new_target(UsageContext& ctx, AccountId id, Instant now);
  // The REGISTERs a bound transport lets go: the accounts in `waiting`
  // whose flow is ready and that wait to register, then the refreshes owed
  // to the accounts on `transport`.
  void bind_followups(UsageContext& ctx, const std::vector<AccountId>& waiting, core::TransportId transport,
                      Instant now);
  // The account now advertises `after` instead of `before`: a pending or
  // live binding drops the old contact with a REGISTER sent at once.
  void contact_moved(UsageContext& ctx, AccountId id, const std::string& before, const std::string& after,
                     Instant now);

  // The pump's registration stage: answers, challenges and failures of an
  // account's REGISTER, and the loss of a connection its binding was on.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // The due refreshes, retries and ends of waits.
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  // Challenge answers that waited for a stream transport, sent again.
  void retry_deferred_requests(UsageContext& ctx, Instant now);
  // Registrations whose 401 or 407 stayed unanswered through the pump fail
  // with bad credentials.
  void sweep(UsageContext& ctx, Instant now);
  // The REGISTERs owed on new connections, for live bindings with nothing
  // in flight.
  void sweep_reregistrations(UsageContext& ctx, Instant now);

  bool owns(core::TransactionId transaction) const;
  // The account's REGISTER went out again on `new_key`. With credentials
  // it is the one in flight, its challenge and held resend go and the CSeq
  // moves on; failed over, only the transaction moves.
  void request_moved(UsageContext& ctx, core::TransactionId old_key, core::TransactionId new_key, Moved how);
  bool has_held_retries() const;
  // Registrations whose challenge answer waits for a stream transport
  // fail with 513.
  void give_up_held(UsageContext& ctx, const std::string& failure, Instant now);
  bool has_requests_in_flight() const;

  // A challenged REGISTER whose resend waits for a stream transport: held
  // on its record and noted, so the stream wait finds it.
  void hold_retry(AccountId id, core::TransactionId transaction);
  void reregister_later(AccountId id);
  // Accounts owed a REGISTER on their new connection, oldest first.
  const std::vector<AccountId>& reregistrations() const;

  // What the recovery ladder asks of the bindings. Live bindings of counted
  // accounts become unverified (a removal is left alone): how many.
  size_t distrust(UsageContext& ctx, const std::function<bool(AccountId)>& counts);
  // The unverified bindings registered again: whether any request went out.
  bool reregister_unverified(UsageContext& ctx, Instant now);
  uint64_t unverified() const;

  // Arms or disarms the binding's timer; a missing record disarms. Its
  // account's keep-alive is looked at again.
  void set_timer(UsageContext& ctx, AccountId id, std::optional<Instant> at);

  // For tests and the benches: the bindings, their REGISTER transactions
  // and their timers.
  const Table<AccountId, RegistrationRecord>& table() const;
  Table<AccountId, RegistrationRecord>& table();
  const Table<core::TransactionId, AccountId>& transactions() const;
  const TimerIndex<AccountId>& timers() const;

 private:
  // The host's commands reach the records through their view.
  friend class RegistrationCommands;
  void answer_challenge(UsageContext& ctx, AccountId id, core::TransactionId transaction, Instant now);
  void on_status(UsageContext& ctx, AccountId id, core::StatusCode status, core::RawMessage response, Instant now);
  void on_success(UsageContext& ctx, AccountId id, core::RawMessage response, Instant now);
  // Moves the account to its next located address and sends there; false
  // when none is left (the list is then emptied).
  bool register_next_target(UsageContext& ctx, AccountId id, Instant now);
  // A REGISTER that waits instead of being sent: a removal abandons the one
  // in flight; otherwise a stale removal flag goes when nothing is in flight.
  void prepare_register(UsageContext& ctx, AccountId id, bool removing);
  // The account's REGISTER is the one on `new_key` now.
  void move_request(AccountId id, core::TransactionId old_key, core::TransactionId new_key);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
