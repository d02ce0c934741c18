#pragma once
// The accounts by what a received request is matched against: the
// Request-URI against contact URIs, To against addresses of record, and the
// Request-URI's user against contact users. A key holds every account whose
// URI may be equivalent to one with that key; the caller compares each.
// Rebuilt from the account table whenever it may have changed, so nothing
// that writes an account has to keep it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

class AccountLookup {
 public:
  AccountLookup() = default;
  explicit AccountLookup(const KeyedHash& hash) : contacts_(0, hash), aors_(0, hash), contact_users_(0, hash) {}

  void mark_stale() { stale_ = true; }
  void refresh(const Table<AccountId, AccountConfig>& accounts);

  std::span<const AccountId> by_contact(const core::Uri& uri) const { return find(contacts_, uri_key(uri)); }
  std::span<const AccountId> by_aor(const core::Uri& uri) const { return find(aors_, uri_key(uri)); }
  std::span<const AccountId> by_contact_user(std::string_view user) const {
    return find(contact_users_, std::string(user));
  }

  // Equal for any two URIs RFC 3261 section 19.1.4 holds equivalent.
  static std::string uri_key(const core::Uri& uri);

 private:
  using Index = Table<std::string, std::vector<AccountId>>;
  static std::span<const AccountId> find(const Index& index, const std::string& key);

  Index contacts_, aors_, contact_users_;
  bool stale_ = true;
};

}  // namespace tovrek::ua
