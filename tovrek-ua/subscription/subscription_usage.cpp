#include "tovrek-ua/subscription/subscription_usage.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/held_retry.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/subscription/records.hpp"

namespace tovrek::ua {
namespace {

constexpr core::StatusCode kSubscribeTooLarge{513};

}  // namespace

SubscriptionUsage::SubscriptionUsage() : state_(std::make_unique<State>()) {}
SubscriptionUsage::~SubscriptionUsage() = default;
SubscriptionUsage::SubscriptionUsage(SubscriptionUsage&&) noexcept = default;
SubscriptionUsage& SubscriptionUsage::operator=(SubscriptionUsage&&) noexcept = default;

void SubscriptionUsage::rekey(const KeyedHash& subscriptions, const KeyedHash& transactions) {
  state_->subscriptions = decltype(state_->subscriptions)(0, subscriptions);
  state_->transactions = decltype(state_->transactions)(0, transactions);
}

bool SubscriptionUsage::owns(core::TransactionId transaction) const {
  return state_->transactions.contains(transaction);
}
bool SubscriptionUsage::contains(SubscriptionHandle subscription) const {
  return state_->subscriptions.contains(subscription);
}
size_t SubscriptionUsage::size() const { return state_->subscriptions.size(); }

const Table<SubscriptionHandle, SubscriptionRecord>& SubscriptionUsage::table() const { return state_->subscriptions; }
Table<SubscriptionHandle, SubscriptionRecord>& SubscriptionUsage::table() { return state_->subscriptions; }
const Table<core::TransactionId, SubscriptionHandle>& SubscriptionUsage::transactions() const {
  return state_->transactions;
}

void SubscriptionUsage::set_expiry(SubscriptionHandle subscription, std::optional<Instant> at) {
  if (!state_->subscriptions.contains(subscription)) return state_->expiry.disarm(subscription);
  state_->expiry.arm(subscription, at);
}

void SubscriptionUsage::set_send(SubscriptionHandle subscription, std::optional<Instant> at, uint8_t kind) {
  auto found = state_->subscriptions.find(subscription);
  if (found == state_->subscriptions.end()) return state_->send.disarm(subscription);
  found->second.send_kind = kind;
  state_->send.arm(subscription, at);
}

std::optional<Instant> SubscriptionUsage::expiry_at(SubscriptionHandle subscription) const {
  return state_->expiry.at(subscription);
}
std::optional<Instant> SubscriptionUsage::send_at(SubscriptionHandle subscription) const {
  return state_->send.at(subscription);
}

std::optional<Instant> SubscriptionUsage::next_deadline() const {
  std::optional<Instant> expiry = state_->expiry.earliest();
  std::optional<Instant> send = state_->send.earliest();
  if (!expiry) return send;
  if (!send) return expiry;
  return std::min(*expiry, *send);
}

void SubscriptionUsage::hold_dialog(SubscriptionHandle subscription, core::DialogHandle dialog) {
  std::vector<SubscriptionHandle>& holders = state_->dialog_holders[dialog.slot()];
  if (std::find(holders.begin(), holders.end(), subscription) == holders.end()) holders.push_back(subscription);
}

void SubscriptionUsage::release_dialog(UsageContext& ctx, SubscriptionHandle owner, core::DialogHandle dialog) {
  auto& index = state_->dialog_holders;
  if (auto found = index.find(dialog.slot()); found != index.end()) {
    std::erase(found->second, owner);
    if (!found->second.empty()) return;
    index.erase(found);
  }
  ctx.endpoint().end_dialog(dialog);
}

void SubscriptionUsage::forget_subscribe_transactions(SubscriptionHandle subscription) {
  auto& map = state_->transactions;
  for (auto it = map.begin(); it != map.end();) it = it->second == subscription ? map.erase(it) : std::next(it);
}

void SubscriptionUsage::track_subscribe(SubscriptionHandle subscription, core::TransactionId transaction) {
  forget_subscribe_transactions(subscription);
  state_->transactions.insert_or_assign(transaction, subscription);
}

void SubscriptionUsage::move_request(SubscriptionHandle subscription, core::TransactionId old_key,
                                     core::TransactionId new_key, Moved how) {
  state_->transactions.erase(old_key);
  state_->transactions.insert_or_assign(new_key, subscription);
  if (how == Moved::Failover) return;
  if (auto s = state_->subscriptions.find(subscription); s != state_->subscriptions.end()) {
    s->second.pending_failure.reset();
    s->second.held_retry.reset();
    if (s->second.cseq != UINT32_MAX) ++s->second.cseq;
  }
}

void SubscriptionUsage::request_moved(UsageContext& /*ctx*/, core::TransactionId old_key, core::TransactionId new_key,
                                      Moved how) {
  if (auto owner = state_->transactions.find(old_key); owner != state_->transactions.end())
    move_request(owner->second, old_key, new_key, how);
}

void SubscriptionUsage::retry_deferred_requests(UsageContext& ctx, Instant now) {
  retry_held(ctx, state_->subscriptions, now,
             [this](SubscriptionHandle id, core::TransactionId old_key, core::TransactionId new_key) {
               move_request(id, old_key, new_key, Moved::Challenge);
             });
}

void SubscriptionUsage::sweep(UsageContext& ctx, Instant /*now*/) {
  for (SubscriptionHandle id : unanswered_challenges(state_->challenged, state_->subscriptions)) {
    auto found = state_->subscriptions.find(id);
    if (found == state_->subscriptions.end() || !found->second.pending_failure || found->second.held_retry) continue;
    PendingFailure failure = std::move(*found->second.pending_failure);
    on_subscription_terminated(ctx, id, SubscriptionEndReason::Refused, failure.status, std::move(failure.response));
  }
}

// Only a subscription noted as challenged can hold a resend: its note stays
// while the resend is held.
bool SubscriptionUsage::has_held_retries() const {
  return any_held(state_->challenged, state_->subscriptions,
                  [](const SubscriptionRecord& s) { return s.held_retry.has_value(); });
}

void SubscriptionUsage::give_up_held(UsageContext& ctx, const std::string& /*failure*/, Instant /*now*/) {
  std::vector<SubscriptionHandle> held;
  for (const auto& [id, s] : state_->subscriptions)
    if (s.held_retry) held.push_back(id);
  std::sort(held.begin(), held.end());
  for (SubscriptionHandle id : held) {
    auto sub = state_->subscriptions.find(id);
    if (sub == state_->subscriptions.end() || !sub->second.held_retry) continue;
    (void)ctx.endpoint().drop_pending_challenge(*sub->second.held_retry);
    sub->second.held_retry.reset();
    sub->second.pending_failure.reset();
    on_subscription_terminated(ctx, id, SubscriptionEndReason::Refused, kSubscribeTooLarge, std::nullopt);
  }
}

bool SubscriptionUsage::has_requests_in_flight() const {
  for (const auto& [id, record] : state_->subscriptions)
    if (record.state == SubscriptionState::Requesting) return true;
  return false;
}

size_t SubscriptionUsage::distrust(const std::function<bool(AccountId)>& counts) {
  std::vector<SubscriptionHandle> distrusted;
  for (const auto& [id, sub] : state_->subscriptions)
    if (counts(sub.account)) distrusted.push_back(id);
  std::sort(distrusted.begin(), distrusted.end());
  for (SubscriptionHandle id : distrusted) {
    SubscriptionRecord& sub = state_->subscriptions.at(id);
    sub.state = SubscriptionState::Retrying;
    sub.second_deadline.reset();
    set_expiry(id, std::nullopt);
    set_send(id, std::nullopt, sub.send_kind);
  }
  return distrusted.size();
}

bool SubscriptionUsage::restart_retrying(UsageContext& ctx, Instant now) {
  bool sent = false;
  std::vector<SubscriptionHandle> retrying;
  for (const auto& [id, sub] : state_->subscriptions)
    if (sub.state == SubscriptionState::Retrying && !state_->send.at(id)) retrying.push_back(id);
  std::sort(retrying.begin(), retrying.end());
  for (SubscriptionHandle id : retrying) {
    // A new dialog: fresh Call-ID and tag, CSeq from the start.
    std::string call_id = ctx.endpoint().random_token();
    std::string tag = ctx.endpoint().random_token();
    auto sub = state_->subscriptions.find(id);
    if (sub == state_->subscriptions.end()) continue;
    sub->second.call_id = std::make_shared<const std::string>(std::move(call_id));
    sub->second.local_tag = std::move(tag);
    sub->second.cseq = 0;
    send_subscribe(ctx, id, now);
    if (state_->subscriptions.contains(id)) sent = true;
  }
  return sent;
}

void SubscriptionUsage::handle_timeout(UsageContext& ctx, Instant now) {
  for (SubscriptionHandle id : state_->expiry.due(now)) {
    if (!state_->subscriptions.contains(id)) {
      state_->expiry.disarm(id);
      continue;
    }
    // The subscription ends; its handler removes the timer with it.
    on_subscription_terminated(ctx, id, SubscriptionEndReason::Expired, std::nullopt, std::nullopt);
  }
  std::vector<std::pair<SubscriptionHandle, uint8_t>> sends;
  for (SubscriptionHandle id : state_->send.due(now)) {
    auto sub = state_->subscriptions.find(id);
    if (sub == state_->subscriptions.end()) {
      state_->send.disarm(id);
      continue;
    }
    sends.emplace_back(id, sub->second.send_kind);
  }
  for (auto [id, kind] : sends) {
    auto sub = state_->subscriptions.find(id);
    if (sub != state_->subscriptions.end()) {
      set_send(id, std::nullopt, sub->second.send_kind);
      sub->second.second_deadline.reset();
    }
    if (kind == 0)
      on_subscribe_response(ctx, id, SubscriptionEndReason::NoNotify, std::nullopt, std::nullopt, std::nullopt, now);
    else if (kind == 1)
      resubscribe(ctx, id, now);
    else
      send_subscribe(ctx, id, now);
  }
}

static_assert(ResendingUsage<SubscriptionUsage>);

}  // namespace tovrek::ua
