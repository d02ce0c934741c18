// An account's registration refreshed now (by the host or a bound
// transport's owed refresh). A refresh that sends runs the event pump
// before it returns.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {

Result<void, Error> RegistrationUsage::refresh_binding(UsageContext& ctx, AccountId id, Instant now) {
  const AccountConfig* account = ctx.account(id);
  if (!account) return make_unexpected(Error(error::NoSuchAccount{}));
  if (!account->registrar) return make_unexpected(Error(error::NoRegistrar{}));
  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  // A stopped registration restarts only when the host registers again.
  if (reg->second.in_flight || reg->second.state == static_cast<uint8_t>(RegistrationState::Failed)) return {};
  reg->second.failures = 0;
  if (auto sent = send_register(ctx, id, false, now); !sent) {
    // Tried again when input next arrives on the account's transport.
    if (auto again = state_->records.find(id); again != state_->records.end()) again->second.refresh_pending = true;
    return sent;
  }
  ctx.pump(now);
  return {};
}

}  // namespace tovrek::ua
