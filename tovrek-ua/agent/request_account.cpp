// The account a request that arrives is addressed to, for every usage that
// answers one: by its Request-URI or To, else by the contact user on the
// transport it came in on.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"

namespace tovrek::ua {

std::optional<AccountId> Agent::account_for_request(const core::RawMessage& request) const {
  std::optional<core::Uri> target;
  if (auto uri = request.request_uri(); uri && *uri) target = **uri;
  std::optional<core::Uri> to;
  if (auto header = request.to_header()) to = header->uri();

  std::optional<AccountId> first;
  auto keep_first = [&](AccountId id) {
    if (!first || id < *first) first = id;
  };
  account_lookup_.refresh(accounts_);
  auto examine = [&](std::span<const AccountId> ids, const core::Uri& uri, core::Uri AccountConfig::*field) {
    for (AccountId id : ids)
      if (auto account = accounts_.find(id);
          account != accounts_.end() && core::Uri::equivalent(account->second.*field, uri))
        keep_first(id);
  };
  if (target) examine(account_lookup_.by_contact(*target), *target, &AccountConfig::contact);
  if (to) examine(account_lookup_.by_aor(*to), *to, &AccountConfig::aor);
  if (first || !target) return first;

  // A request to a contact this end no longer advertises: the same user on
  // the transport it came in on.
  std::optional<core::SipUri> parts = target->parts();
  if (!parts || !parts->user || !admission_.source_transport) return std::nullopt;
  for (AccountId id : account_lookup_.by_contact_user(*parts->user)) {
    auto account = accounts_.find(id);
    if (account == accounts_.end() || account->second.transport != *admission_.source_transport) continue;
    std::optional<core::SipUri> contact = account->second.contact.parts();
    if (contact && contact->user && *contact->user == *parts->user) keep_first(id);
  }
  return first;
}

}  // namespace tovrek::ua
