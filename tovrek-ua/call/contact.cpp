// The Contact and Supported values every message of a call carries.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {

// Takes the account's contact while the call has an account that is both configured and known to
// the registrations, and the call's own local contact otherwise; the call's contact parameters are
// appended either way. An unknown call gives an empty string.
std::string CallUsage::call_contact(const Table<AccountId, AccountConfig>& accounts,
                                    const RegistrationUsage& registrations, CallHandle call, Instant now) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return {};
  const CallRecord& c = found->second;
  std::string value;
  auto acc = accounts.find(c.account);
  if (!c.accountless && acc != accounts.end() && registrations.contains(c.account)) {
    // Stays none when the call has no route destination, so the lookup is told that rather than
    // given a partial one.
    std::optional<RequestDestination> to;
    if (c.addressing.route.destination)
      to = RequestDestination{c.addressing.route.transport, *c.addressing.route.destination};
    const RegistrarInfo* info = registrations.is_account_server(accounts, c.account, to, now);
    value = RegistrationUsage::contact_value(acc->second, info, c.addressing.hide_identity);
  } else {
    value = c.addressing.local_contact;
  }
  return value + c.addressing.contact_params;
}

std::string CallUsage::call_contact(const UsageContext& ctx, CallHandle call, Instant now) const {
  return call_contact(ctx.accounts(), ctx.registrations(), call, now);
}

// False as well for an unknown call, one without an account, or one whose account is no longer
// configured.
bool CallUsage::account_has_instance_id(const Table<AccountId, AccountConfig>& accounts, CallHandle call) const {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end() || found->second.accountless) return false;
  auto acc = accounts.find(found->second.account);
  return acc != accounts.end() && acc->second.instance_id.has_value();
}

// Extends the first Supported field in place and adds no field when the list has none, so "100rel,
// timer" becomes "100rel, timer, gruu".
void CallUsage::supported_value(const Table<AccountId, AccountConfig>& accounts, CallHandle call,
                                std::vector<std::pair<core::HeaderName, std::string>>& fields) const {
  if (!account_has_instance_id(accounts, call)) return;
  for (auto& [name, value] : fields)
    if (name == core::KnownName::Supported) {
      value += ", gruu";
      return;
    }
}

}  // namespace tovrek::ua
