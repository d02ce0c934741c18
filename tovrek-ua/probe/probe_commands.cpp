// The host's probe: one OPTIONS without credentials to the account's
// registrar (its AOR without one); the usage reports what became of it.
#include "tovrek-ua/probe/probe_commands.hpp"

#include <memory>
#include <string>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/probe/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

Result<ProbeHandle, Error> ProbeCommands::probe_server(AccountId id, Instant now) {
  UsageContext ctx = context();
  const AccountConfig* found = ctx.account(id);
  if (!found) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = *found;
  if (!account.destination) return make_unexpected(Error(error::NotLocated{}));
  const core::Uri& target = account.registrar ? *account.registrar : account.aor;

  core::RequestTemplate request(core::Method(core::Method::Tag::Options), target, account.transport,
                                *account.destination);
  request.to("<" + std::string(target.text()) + ">");
  request.from(from_value(account));
  request.call_id(std::make_shared<const std::string>(ctx.endpoint().random_token()));
  auto sent = ctx.endpoint().send_request(request, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  ProbeUsage::State& state = *usage().state_;
  const ProbeHandle probe = ctx.next_probe_handle();
  state.probes.insert_or_assign(probe, ProbeRecord{id, *sent, now});
  state.transactions.insert_or_assign(core::TransactionId(*sent), probe);
  ctx.pump(now);
  return probe;
}

}  // namespace tovrek::ua
