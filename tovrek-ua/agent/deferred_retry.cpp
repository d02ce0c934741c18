// Requests the endpoint refused for want of a stream transport, tried again
// once one may be open: first every usage's challenge answer that waited
// (registrations, placed INVITEs, a call's other requests, its session
// changes, subscriptions, MESSAGE sends, publications), then the parked
// in-dialog sends in the order they were parked.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

// A held REGISTER was sent again, met the same refusal, or is let go.
enum class RegisterRetried : uint8_t { Sent, StillParked, Unparked };

std::vector<AccountId> register_retry_order(std::vector<AccountId> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

void Agent::retry_deferred_requests(Instant now) {
  // Credentials live only as long as one resend: resend_challenged takes
  // and drops them there.
  auto resend = [&](std::optional<AccountId> account, core::TransactionId transaction,
                    std::optional<core::TransactionId>& resent) {
    Resent r = resend_challenged(account, transaction, now);
    resent = r.transaction;
    if (r.transaction) return RegisterRetried::Sent;
    return r.held ? RegisterRetried::StillParked : RegisterRetried::Unparked;
  };

  // 1. REGISTERs.
  std::vector<AccountId> registrations;
  for (const auto& [id, reg] : registrations_.table())
    if (reg.held_challenge) registrations.push_back(id);
  for (AccountId id : register_retry_order(std::move(registrations))) {
    auto reg = registrations_.table().find(id);
    if (reg == registrations_.table().end() || !reg->second.held_challenge) continue;
    const core::TransactionId old = *reg->second.held_challenge;
    std::optional<core::TransactionId> resent;
    RegisterRetried outcome = resend(id, old, resent);
    reg = registrations_.table().find(id);
    if (reg == registrations_.table().end() || outcome == RegisterRetried::StillParked) continue;
    RegistrationRecord& r = reg->second;
    r.held_challenge.reset();
    if (outcome != RegisterRetried::Sent) continue;
    indexes_.register_transactions.erase(old);
    indexes_.register_transactions.insert_or_assign(*resent, id);
    if (resent->kind == core::TransactionKind::NonInviteClient) {
      r.in_flight = *resent;
      r.challenge.reset();
      r.cseq = next_cseq(r.cseq);
    }
  }

  // 2 to 4. Placed INVITEs, a call's other requests and its session
  // changes.
  {
    UsageContext ctx = context();
    calls_.retry_deferred_requests(ctx, now);
  }

  // 5 to 7. Subscriptions, MESSAGE sends and publications, each usage
  // sending its own again.
  {
    UsageContext ctx = context();
    subscriptions_.retry_deferred_requests(ctx, now);
  }
  {
    UsageContext ctx = context();
    messages_.retry_deferred_requests(ctx, now);
  }
  {
    UsageContext ctx = context();
    publications_.retry_deferred_requests(ctx, now);
  }

  // 8. The parked in-dialog sends.
  {
    UsageContext ctx = context();
    calls_.resend_parked_sends(ctx, now);
  }
}

}  // namespace tovrek::ua
