#include "tovrek-ua/agent/account_lookup.hpp"

#include <variant>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {

std::string AccountLookup::uri_key(const core::Uri& uri) {
  const core::UriParts parts = uri.split();
  if (const auto* opaque = std::get_if<core::OpaqueUri>(&parts)) return "o" + std::string(opaque->rest);
  const core::SipUri& sip = std::get<core::SipUri>(parts);
  // Scheme, user (escapes in one form), host (names in any case, addresses
  // by value) and port: the parts equivalence compares without exception.
  std::string key = sip.sips ? "S" : "s";
  if (sip.user) key += "u" + core::normalize_escapes(*sip.user);
  key += '@';
  switch (sip.host.kind) {
    case core::UriHost::Kind::Name: key += "n" + ascii_lowercase(sip.host.name); break;
    default: key += "a" + to_string(sip.host.address); break;
  }
  if (sip.port) key += ":" + std::to_string(*sip.port);
  return key;
}

void AccountLookup::refresh(const Table<AccountId, AccountConfig>& accounts) {
  if (!stale_) return;
  contacts_.clear();
  aors_.clear();
  contact_users_.clear();
  for (const auto& [id, account] : accounts) {
    contacts_[uri_key(account.contact)].push_back(id);
    aors_[uri_key(account.aor)].push_back(id);
    if (auto parts = account.contact.parts(); parts && parts->user) contact_users_[std::string(*parts->user)].push_back(id);
  }
  stale_ = false;
}

std::span<const AccountId> AccountLookup::find(const Index& index, const std::string& key) {
  auto found = index.find(key);
  if (found == index.end()) return {};
  return found->second;
}

}  // namespace tovrek::ua
