// The SUBSCRIBE requests of a subscription: creation, the first and every
// retry outside a dialog, refreshes and the removal inside it, and the
// host's end.
#include <algorithm>
#include <memory>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/subscription/release.hpp"
#include "tovrek-ua/subscription/request.hpp"

namespace tovrek::ua {
namespace {

// A GRUU while the binding is live and the request goes to the account's
// own server; the plain contact otherwise.
std::string subscribe_contact(const Agent& agent, AccountId id, const AccountConfig& account,
                              const RegistrarInfo* info, const SubscribeRequest& request) {
  if (!agent.registrations().contains(id)) return contact_value(account, nullptr, false);
  return RegistrationUsage::contact_value(account, info, privacy_from_headers(request.headers));
}

std::optional<RequestDestination> host_destination(const SubscribeRequest& request) {
  if (!request.destination) return std::nullopt;
  return RequestDestination{request.transport, *request.destination};
}

}  // namespace

void hold_subscription_dialog(Agent& agent, SubscriptionHandle subscription, core::DialogHandle dialog) {
  std::vector<SubscriptionHandle>& holders = agent.indexes().subscription_dialog_holders[dialog.slot()];
  if (std::find(holders.begin(), holders.end(), subscription) == holders.end()) holders.push_back(subscription);
}

void release_subscription_dialog(Agent& agent, SubscriptionHandle owner, core::DialogHandle dialog) {
  auto& index = agent.indexes().subscription_dialog_holders;
  if (auto found = index.find(dialog.slot()); found != index.end()) {
    std::erase(found->second, owner);
    if (!found->second.empty()) return;
    index.erase(found);
  }
  agent.endpoint().end_dialog(dialog);
}

void forget_subscribe_transactions(Agent& agent, SubscriptionHandle subscription) {
  auto& map = agent.indexes().subscription_transactions;
  for (auto it = map.begin(); it != map.end();) it = it->second == subscription ? map.erase(it) : std::next(it);
}

void track_subscribe(Agent& agent, SubscriptionHandle subscription, core::TransactionId transaction) {
  forget_subscribe_transactions(agent, subscription);
  agent.indexes().subscription_transactions.insert_or_assign(transaction, subscription);
}

Result<SubscriptionHandle, Error> Agent::create_subscription(AccountId account, SubscribeRequest request) {
  if (!tables_.accounts.contains(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  SubscriptionRecord record(std::move(request));
  record.account = account;
  record.call_id = std::make_shared<const std::string>(endpoint_.random_token());
  record.local_tag = endpoint_.random_token();
  const SubscriptionHandle id = next_subscription_handle();
  tables_.subscriptions.insert_or_assign(id, std::move(record));
  return id;
}

Result<SubscriptionHandle, Error> Agent::subscribe(AccountId account, SubscribeRequest request, Instant now) {
  TOVREK_TRY_ASSIGN(id, create_subscription(account, std::move(request)));
  send_subscribe(id, now);
  drive(now);
  return id;
}

void Agent::send_subscribe(SubscriptionHandle id, Instant now) {
  auto found = tables_.subscriptions.find(id);
  if (found == tables_.subscriptions.end()) return;
  SubscriptionRecord& s = found->second;
  auto owner = tables_.accounts.find(s.account);
  if (owner == tables_.accounts.end())
    return on_subscription_terminated(id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
  const AccountConfig& account = owner->second;

  core::TransportId transport = account.transport;
  SocketAddress next_hop;
  if (s.request.destination) {
    transport = s.request.transport;
    next_hop = *s.request.destination;
  } else if (account.destination) {
    next_hop = *account.destination;
  } else {
    return on_subscription_terminated(id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
  }
  const RegistrarInfo* info = is_account_server(s.account, host_destination(s.request), now);

  core::RequestTemplate t(core::Method(core::Method::Tag::Subscribe), s.request.target, transport, next_hop);
  t.to("<" + std::string(s.request.target.text()) + ">");
  t.from(from_value(account) + ";tag=" + s.local_tag);
  t.call_id(s.call_id);
  t.cseq(next_cseq(s.cseq));
  t.contact(subscribe_contact(*this, s.account, account, info, s.request));
  add_subscribe_fields(t, s.request, account, s.request.expires.secs());
  if (info)
    for (const Bytes& route : info->service_route) t.route(as_text(ByteSpan(route)));

  auto sent = endpoint_.send_request(t, now);
  if (!sent) return on_subscription_terminated(id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);

  s.cseq = next_cseq(s.cseq);
  s.state = SubscriptionState::Requesting;
  if (std::optional<core::DialogHandle> old = s.dialog) {
    s.dialog.reset();
    release_subscription_dialog(*this, id, *old);
  }
  s.remote_tag.reset();
  s.pending_failure.reset();
  s.clear_watched_state();
  set_subscription_expiry(id, std::nullopt);
  set_subscription_send(id, now + transaction_timeout_, static_cast<uint8_t>(NextAction::AwaitNotify));
  s.second_deadline = now + transaction_timeout_;
  track_subscribe(*this, id, core::TransactionId(*sent));
  push_event(event::Subscribing{id, s.account});
}

Result<void, Error> Agent::subscription_request(SubscriptionHandle id, core::DialogHandle dialog,
                                                uint32_t expiry_secs, Instant now) {
  auto found = tables_.subscriptions.find(id);
  if (found == tables_.subscriptions.end()) return make_unexpected(Error(error::NoSuchSubscription{}));
  SubscriptionRecord& s = found->second;
  auto owner = tables_.accounts.find(s.account);
  if (owner == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const RegistrarInfo* info = is_account_server(s.account, host_destination(s.request), now);

  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Subscribe)};
  t.contact(subscribe_contact(*this, s.account, owner->second, info, s.request));
  add_subscribe_fields(t, s.request, owner->second, expiry_secs);
  auto sent = endpoint_.send_in_dialog(dialog, t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  set_subscription_send(id, now + transaction_timeout_, static_cast<uint8_t>(NextAction::AwaitNotify));
  s.pending_failure.reset();
  track_subscribe(*this, id, core::TransactionId(*sent));
  return {};
}

void Agent::resubscribe(SubscriptionHandle id, Instant now) {
  auto found = tables_.subscriptions.find(id);
  if (found == tables_.subscriptions.end()) return;
  if (!found->second.dialog) return send_subscribe(id, now);
  auto sent = subscription_request(id, *found->second.dialog, found->second.request.expires.secs(), now);
  if (sent) return;
  const auto* send = sent.error().get<error::Send>();
  // The endpoint asked the host for a stream transport: the refresh
  // tries again after the back-off instead of giving the dialog up.
  if (send && send->error.kind == core::SendError::Kind::NeedsStreamTransport)
    return on_subscription_refresh_due(id, std::nullopt, now);
  on_subscription_terminated(id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
}

Result<void, Error> Agent::end_subscription(SubscriptionHandle id, Instant now) {
  auto found = tables_.subscriptions.find(id);
  if (found == tables_.subscriptions.end()) return make_unexpected(Error(error::NoSuchSubscription{}));
  if (!found->second.dialog) {
    on_subscription_terminated(id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
  } else {
    found->second.ending = true;
    if (!subscription_request(id, *found->second.dialog, 0, now))
      on_subscription_terminated(id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
  }
  drive(now);
  return {};
}

}  // namespace tovrek::ua
