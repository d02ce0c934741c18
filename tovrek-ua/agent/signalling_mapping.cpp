// A signalling socket seen from outside at another address: the accounts
// that advertise the socket advertise the mapped address instead, drop the
// old binding with their next REGISTER, and send it at once.
#include <algorithm>

#include <fmt/format.h>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ua {
namespace {

struct ContactChange {
  AccountId account = 0;
  std::string before;
  std::string after;
};

}  // namespace

uint64_t Agent::apply_signalling_mapping(core::TransportId transport, const SocketAddress& local,
                                         const SocketAddress& mapped, Instant now) {
  std::vector<ContactChange> changes;
  for (auto& [id, account] : accounts_) {
    if (account.transport != transport || !uri_names_address(account.contact, local)) continue;
    const std::string_view text = account.contact.text();
    const auto span = uri_hostport_span(text);
    if (!span) continue;
    std::string next = std::string(text.substr(0, span->begin)) + to_string(mapped) +
                       std::string(text.substr(span->end));
    auto parsed = core::Uri::parse(next);
    if (!parsed) continue;
    ContactChange change{id, account.binding_contact(), {}};
    account.contact = std::move(*parsed);
    account_lookup_.mark_stale();
    change.after = account.binding_contact();
    changes.push_back(std::move(change));
  }
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.account < b.account; });

  const auto summary = endpoint_.transport(transport);
  const bool behind = summary && summary->local != mapped;
  for (const ContactChange& change : changes) keepalives_.mapping_changed(change.account, behind);

  UsageContext ctx = context();
  for (const ContactChange& change : changes)
    registrations_.contact_moved(ctx, change.account, change.before, change.after, now);
  drive(now);
  return changes.size();
}

}  // namespace tovrek::ua
