// The two ends of every failed registration: a jittered retry, or a stop.
// With them the binding's timer step, and the challenge answers held for a
// stream transport: sent again once one may be open, or given up.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {
namespace {

// The accounts whose challenge answer waits for a stream transport, in id
// order.
std::vector<AccountId> held_registration_ids(const Table<AccountId, RegistrationRecord>& records) {
  std::vector<AccountId> ids;
  for (const auto& [id, reg] : records)
    if (reg.held_challenge) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

void RegistrationUsage::schedule_registration(UsageContext& ctx, AccountId account,
                                              std::optional<core::StatusCode> status,
                                              std::optional<core::RawMessage> response,
                                              std::optional<uint32_t> retry_after, Instant now) {
  const uint32_t random = hex_prefix_value(ctx.endpoint().random_token());
  auto reg = state_->records.find(account);
  if (reg == state_->records.end()) return;
  RegistrationRecord& r = reg->second;
  if (r.failures != UINT32_MAX) ++r.failures;
  // A route set learned before a refusal is not trusted for the retry.
  if (status && r.registrar_info) r.registrar_info->service_route.clear();
  Duration wait = backoff_delay(r.failures, random);
  if (retry_after) wait = std::max(wait, Duration::from_secs(*retry_after));
  if (!r.removing) r.state = static_cast<uint8_t>(RegistrationState::Retrying);
  r.in_flight.reset();
  set_timer(ctx, account, now + wait);
  ctx.push_event(event::RegistrationFailed{account, RegistrationFailure::Unreachable, status,
                                           Duration::from_secs(wait.secs()), std::move(response)});
}

void RegistrationUsage::registration_failed(UsageContext& ctx, AccountId account, RegistrationFailure reason,
                                            std::optional<core::StatusCode> status,
                                            std::optional<core::RawMessage> response) {
  if (auto reg = state_->records.find(account); reg != state_->records.end()) {
    RegistrationRecord& r = reg->second;
    r.state = static_cast<uint8_t>(RegistrationState::Failed);
    r.in_flight.reset();
    r.removing = false;
    set_timer(ctx, account, std::nullopt);
    if (r.registrar_info) r.registrar_info->service_route.clear();
  }
  ctx.push_event(event::RegistrationFailed{account, reason, status, std::nullopt, std::move(response)});
}

// Each due id is looked up again before it acts: a handler of an earlier
// id may have moved or removed this one.
void RegistrationUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (AccountId id : state_->timers.due(now)) {
    bool remove = false;
    auto reg = state_->records.find(id);
    if (reg != state_->records.end()) {
      const std::optional<Instant> at = state_->timers.at(id);
      if (!at || now < *at) continue;
      set_timer(ctx, id, std::nullopt);
      remove = reg->second.removing;
    } else {
      state_->timers.disarm(id);
    }
    if (auto sent = send_register(ctx, id, remove, now); !sent) register_send_failed(ctx, id, sent.error(), now);
  }
}

void RegistrationUsage::retry_deferred_requests(UsageContext& ctx, Instant now) {
  for (AccountId id : held_registration_ids(state_->records)) {
    auto reg = state_->records.find(id);
    if (reg == state_->records.end() || !reg->second.held_challenge) continue;
    const core::TransactionId old = *reg->second.held_challenge;
    // Credentials live only as long as one resend: resend_challenged takes
    // and drops them there.
    ChallengeResend resent = ctx.resend_challenged(id, old, now);
    reg = state_->records.find(id);
    if (reg == state_->records.end() || (!resent.transaction && resent.held)) continue;
    RegistrationRecord& r = reg->second;
    r.held_challenge.reset();
    if (!resent.transaction) continue;
    state_->transactions.erase(old);
    state_->transactions.insert_or_assign(*resent.transaction, id);
    if (resent.transaction->kind == core::TransactionKind::NonInviteClient) {
      r.in_flight = *resent.transaction;
      r.challenge.reset();
      r.cseq = next_cseq(r.cseq);
    }
  }
}

void RegistrationUsage::give_up_held(UsageContext& ctx, const std::string& /*failure*/, Instant /*now*/) {
  for (AccountId id : held_registration_ids(state_->records)) {
    auto reg = state_->records.find(id);
    if (reg == state_->records.end() || !reg->second.held_challenge) continue;
    (void)ctx.endpoint().drop_pending_challenge(*reg->second.held_challenge);
    reg->second.held_challenge.reset();
    reg->second.challenge.reset();
    registration_failed(ctx, id, RegistrationFailure::Unreachable, core::StatusCode(513), std::nullopt);
  }
}

}  // namespace tovrek::ua
