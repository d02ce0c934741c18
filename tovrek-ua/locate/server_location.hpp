#pragma once
// What the bindings and the recovery ladder ask of an account's server
// location: whether a REGISTER waits for it, a fresh lookup, the next
// located target, and the relocation timer. The locate usage provides it.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class ServerLocation {
 public:
  // A REGISTER (a removal when `remove`) held until the location settles;
  // whether a lookup already runs, none when the account is not located.
  virtual std::optional<bool> hold_register(AccountId account, bool remove) = 0;
  virtual void start(UsageContext& ctx, AccountId account, Instant now) = 0;
  // Moves to the next located target; false when none is left.
  virtual bool advance(UsageContext& ctx, AccountId account) = 0;
  virtual bool looking_up(AccountId account) const = 0;
  virtual void set_relocate(AccountId account, std::optional<Instant> at) = 0;

 protected:
  ServerLocation() = default;
  ServerLocation(const ServerLocation&) = default;
  ServerLocation& operator=(const ServerLocation&) = default;
  ~ServerLocation() = default;
};

}  // namespace tovrek::ua
