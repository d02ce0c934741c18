// A signalling socket seen from outside at another address: the accounts
// that advertise the socket advertise the mapped address instead, drop the
// old binding with their next REGISTER, and send it at once.
#include <algorithm>

#include <fmt/format.h>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/websocket/handshake.hpp"

namespace tovrek::ua {
namespace {

constexpr size_t kStaleContactsKept = 4;

struct ContactChange {
  AccountId account = 0;
  std::string before;
  std::string after;
};

}  // namespace

uint64_t Agent::apply_signalling_mapping(core::TransportId transport, const SocketAddress& local,
                                         const SocketAddress& mapped, Instant now) {
  std::vector<ContactChange> changes;
  for (auto& [id, account] : tables_.accounts) {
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

  for (const ContactChange& change : changes) {
    auto reg = registrations_.table().find(change.account);
    if (reg == registrations_.table().end() || reg->second.removing) continue;
    RegistrationRecord& r = reg->second;
    if (!r.in_flight && !r.next_at) continue;
    std::erase_if(r.stale_contacts, [&](const std::string& s) { return s == change.before || s == change.after; });
    if (r.stale_contacts.size() >= kStaleContactsKept) r.stale_contacts.erase(r.stale_contacts.begin());
    if (change.before != change.after) r.stale_contacts.push_back(change.before);
    if (auto sent = send_register(change.account, false, now); !sent)
      schedule_registration(change.account, std::nullopt, std::nullopt, std::nullopt, now);
  }
  drive(now);
  return changes.size();
}

}  // namespace tovrek::ua
