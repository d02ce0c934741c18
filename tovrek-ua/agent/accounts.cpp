// The account table: adding an account with its registration record,
// removing it with everything that names it, and its access token.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {
namespace {

// The value of a hex digit, 0 for any other byte.
uint8_t hex_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// A version-4 UUID (RFC 9562) from 32 hexadecimal characters.
std::array<uint8_t, 16> uuid_v4_from_token(std::string_view token) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size() && 2 * i + 1 < token.size(); ++i)
    out[i] = static_cast<uint8_t>(hex_nibble(token[2 * i]) << 4 | hex_nibble(token[2 * i + 1]));
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

template <class K, class V, class Pred>
void erase_entries(Table<K, V>& table, Pred pred) {
  for (auto it = table.begin(); it != table.end();) it = pred(it->second) ? table.erase(it) : std::next(it);
}

}  // namespace

AccountId Agent::add_account(AccountConfig config) {
  if (config.signing && !config.signing->origid) config.signing->origid = uuid_v4_from_token(endpoint_.random_token());
  const AccountId id = next_account_id();
  UsageContext ctx = context();
  registrations_.account_added(ctx, id, config);
  // What the end-of-pump sweeps owe the account: its location, its own
  // connection, its keep-alive.
  locations_.account_added(id, config);
  connection_flows_.account_added(id, config);
  keepalives_.changed(id);
  accounts_.insert_or_assign(id, std::move(config));
  account_lookup_.mark_stale();
  return id;
}

void Agent::remove_account(AccountId id) {
  accounts_.erase(id);
  account_lookup_.mark_stale();
  registrations_.forget_account(id);
  keepalives_.schedule(id, std::nullopt, Duration::zero());
  locations_.forget_account(id);
  connection_flows_.forget_account(id);
  publications_.forget_account(id);
}

Result<void, Error> Agent::set_access_token(AccountId id, std::optional<std::string_view> token) {
  auto found = accounts_.find(id);
  if (found == accounts_.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  AccountConfig& account = found->second;
  std::optional<core::Credentials> next;
  if (account.credentials) {
    next = account.credentials->with_access_token(token);
    if (!next) return make_unexpected(Error(error::InvalidAccessToken{}));
  } else {
    if (!token) return {};
    next = core::Credentials::bearer(*token);
    if (!next) return make_unexpected(Error(error::InvalidAccessToken{}));
  }
  if (!next->password() && !next->access_token())
    account.credentials.reset();
  else
    account.credentials = std::make_shared<const core::Credentials>(std::move(*next));
  return {};
}

const AccountConfig* Agent::account(AccountId id) const {
  auto found = accounts_.find(id);
  return found == accounts_.end() ? nullptr : &found->second;
}

std::vector<AccountId> Agent::account_ids() const {
  std::vector<AccountId> ids;
  ids.reserve(accounts_.size());
  for (const auto& [id, account] : accounts_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Moving an account to another transport, far end and Contact after the
// host's network changed.
Result<void, Error> Agent::rebind_account(AccountId id, core::TransportId transport, SocketAddress remote,
                                          core::Uri contact, Instant now) {
  auto found = accounts_.find(id);
  if (found == accounts_.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  AccountConfig& account = found->second;
  keepalives_.changed(id);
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
  UsageContext ctx = context();
  lifecycle_.rebound(ctx, now);
  return {};
}

}  // namespace tovrek::ua
