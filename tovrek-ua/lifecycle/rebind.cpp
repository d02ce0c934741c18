// Moving an account to another transport, far end and Contact after the
// host's network changed.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::rebind_account(AccountId id, core::TransportId transport, SocketAddress remote,
                                          core::Uri contact, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  AccountConfig& account = found->second;
  keepalive_changed(id);
  account.transport = transport;
  account.destination = remote;
  account.contact = std::move(contact);
  account_lookup_.mark_stale();
  if (account.stream_protocol) {
    auto summary = endpoint_.transport(transport);
    if (!summary || summary->kind != *account.stream_protocol) {
      auto own = endpoint_.transport_for(*account.stream_protocol, remote);
      account.transport = own ? *own : AccountConfig::kUnsetTransport;
    }
    // No transport of its own: its connection is asked for again.
    if (account.transport == AccountConfig::kUnsetTransport) connection_flows_.forget_connection(id);
  }
  // A rebind answers a ladder that asked for transports or addresses.
  if (recovery_.waiting_on_want()) {
    recovery_.want_answered = true;
    set_next_rung(std::nullopt);
    recovery_step(now);
  }
  return {};
}

}  // namespace tovrek::ua
