// The stack's accounts: the agent's record of each, with the media settings
// the engine reads when one of its calls picks its media.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

ua::AccountId Stack::add_account(ua::AccountConfig account, const AccountExtras& extras) {
  ua::AccountId id = agent_.add_account(std::move(account));
  // An entry with nothing set would say no more than no entry.
  if (extras.srtp_suites || extras.recording_in_clear) {
    engine::AccountEntry entry;
    entry.srtp_suites = extras.srtp_suites;
    entry.recording_in_clear = extras.recording_in_clear;
    engine_.accounts[id] = std::move(entry);
  }
  account_srtp_modes_[id] = extras.srtp;
  return id;
}

void Stack::remove_account(ua::AccountId id) {
  agent_.remove_account(id);
  engine_.accounts.erase(id);
  account_srtp_modes_.erase(id);
}

const ua::AccountConfig* Stack::account(ua::AccountId id) const { return agent_.account(id); }

const std::optional<ua::WallClock>& Stack::wall_clock() const { return agent_.wall_clock(); }

Result<void, ua::Error> Stack::set_access_token(ua::AccountId id, std::optional<std::string_view> token) {
  return agent_.set_access_token(id, token);
}

Result<void, ua::Error> Stack::rebind_account(ua::AccountId id, core::TransportId transport, SocketAddress remote,
                                              core::Uri contact, Instant now) {
  auto rebound = agent_.rebind_account(id, transport, remote, std::move(contact), now);
  if (!rebound) return rebound;
  // The new Contact carries the mapping the NAT side knows for its socket.
  refresh_reachable_addresses(now);
  return {};
}

uint8_t Stack::registration_state(ua::AccountId id) const { return agent_.registration_commands().registration_state(id); }

std::optional<core::CertificatePin> Stack::tls_pin(ua::AccountId id) const {
  const ua::AccountConfig* record = agent_.account(id);
  if (record == nullptr) return std::nullopt;
  return record->tls_pin_sha256;
}

}  // namespace tovrek::stack
