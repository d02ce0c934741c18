// The SUBSCRIBE requests of a subscription: creation, the first and every
// retry outside a dialog, refreshes and the removal inside it, and this
// side's end.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/conference/subscription.hpp"
#include "tovrek-ua/registration/register_request.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/records.hpp"
#include "tovrek-ua/subscription/request.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

// A GRUU while the binding is live and the request goes to the account's
// own server; the plain contact otherwise.
std::string subscribe_contact(const RegistrationUsage& registrations, AccountId id, const AccountConfig& account,
                              const RegistrarInfo* info, const SubscribeRequest& request) {
  if (!registrations.contains(id)) return contact_value(account, nullptr, false);
  // info is null when the request does not go to the account's own server.
  return RegistrationUsage::contact_value(account, info, privacy_from_headers(request.headers));
}

// Empty when the host named no destination, in which case the request follows the account's.
std::optional<RequestDestination> host_destination(const SubscribeRequest& request) {
  if (!request.destination) return std::nullopt;
  return RequestDestination{request.transport, *request.destination};
}

}  // namespace

// Only stores the record: no request leaves and no timer is armed, so a caller has to follow with
// send_subscribe or the subscription stays in Requesting. The account is checked first, so a
// refusal uses up no handle.
Result<SubscriptionHandle, Error> SubscriptionUsage::create_subscription(UsageContext& ctx, AccountId account,
                                                                         SubscribeRequest request) {
  if (!ctx.account(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  SubscriptionRecord record(std::move(request));
  record.account = account;
  // The Call-ID and local tag are drawn once here and reused by send_subscribe until
  // on_subscribe_response replaces them for a retry from scratch.
  record.call_id = std::make_shared<const std::string>(ctx.endpoint().random_token());
  record.local_tag = ctx.endpoint().random_token();
  const SubscriptionHandle id = ctx.next_subscription_handle();
  state_->subscriptions.insert_or_assign(id, std::move(record));
  return id;
}

// Sends the SUBSCRIBE that is to open a dialog. Failures are not returned: they end the
// subscription through on_subscription_terminated, which erases the record, so a caller must look
// the id up again before using it.
void SubscriptionUsage::send_subscribe(UsageContext& ctx, SubscriptionHandle id, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  SubscriptionRecord& s = found->second;
  const AccountConfig* owner = ctx.account(s.account);
  if (!owner)
    return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
  const AccountConfig& account = *owner;

  core::TransportId transport = account.transport;
  SocketAddress next_hop;
  // A destination and its transport are taken as a pair, from the request if it names one, else
  // from the account. Mixing them could send to an address over the wrong transport.
  if (s.request.destination) {
    transport = s.request.transport;
    next_hop = *s.request.destination;
  } else if (account.destination) {
    next_hop = *account.destination;
  } else {
    return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
  }
  const RegistrarInfo* info =
      ctx.registrations().is_account_server(ctx.accounts(), s.account, host_destination(s.request), now);

  core::RequestTemplate t(core::Method(core::Method::Tag::Subscribe), s.request.target, transport, next_hop);
  t.to("<" + std::string(s.request.target.text()) + ">");
  t.from(from_value(account) + ";tag=" + s.local_tag);
  t.call_id(s.call_id);
  // Computed here and stored only after the send; both calls start from the same s.cseq, so the
  // record ends up with the number that went out. After a reset to 0 this is next_cseq(0).
  t.cseq(next_cseq(s.cseq));
  t.contact(subscribe_contact(ctx.registrations(), s.account, account, info, s.request));
  add_subscribe_fields(t, s.request, account, s.request.expires.secs());
  // The service route belongs to the account's own server, so a request sent elsewhere goes
  // without it.
  if (info)
    for (const Bytes& route : info->service_route) t.route(as_text(ByteSpan(route)));

  auto sent = ctx.endpoint().send_request(t, now);
  // The record is still unchanged here, so a dialog it holds is released by the termination.
  if (!sent) return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);

  s.cseq = next_cseq(s.cseq);
  s.state = SubscriptionState::Requesting;
  // An older dialog is let go only once the new request has left. The field is cleared before the
  // release, so the record no longer names the dialog while it is being given up.
  if (std::optional<core::DialogHandle> old = s.dialog) {
    s.dialog.reset();
    release_dialog(ctx, id, *old);
  }
  s.remote_tag.reset();
  s.pending_failure.reset();
  s.clear_watched_state();
  set_expiry(id, std::nullopt);
  // The one send timer now guards the wait for a NOTIFY instead of a future send. failed_refreshes
  // is left alone, since a request that has merely left proves no success.
  set_send(id, now + ctx.transaction_timeout(), static_cast<uint8_t>(NextAction::AwaitNotify));
  s.second_deadline = now + ctx.transaction_timeout();
  track_subscribe(id, core::TransactionId(*sent));
  ctx.push_event(event::Subscribing{id, s.account});
}

// Sends a refresh, or the removal when expiry_secs is 0, inside the dialog. Unlike send_subscribe
// it hands errors back and leaves the subscription standing, because its callers differ:
// resubscribe may put the refresh off, while unsubscribe ends at once.
Result<void, Error> SubscriptionUsage::subscription_request(UsageContext& ctx, SubscriptionHandle id,
                                                            core::DialogHandle dialog, uint32_t expiry_secs,
                                                            Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return make_unexpected(Error(error::NoSuchSubscription{}));
  SubscriptionRecord& s = found->second;
  const AccountConfig* owner = ctx.account(s.account);
  if (!owner) return make_unexpected(Error(error::NoSuchAccount{}));
  const RegistrarInfo* info =
      ctx.registrations().is_account_server(ctx.accounts(), s.account, host_destination(s.request), now);

  // No Call-ID, tags, CSeq or routes are set, as these come from the dialog; s.cseq counts only
  // requests sent outside it.
  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Subscribe)};
  t.contact(subscribe_contact(ctx.registrations(), s.account, *owner, info, s.request));
  add_subscribe_fields(t, s.request, *owner, expiry_secs);
  auto sent = ctx.endpoint().send_in_dialog(dialog, t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  // Reached only after a successful send, so a failed one leaves the earlier timer, pending
  // failure and tracked transaction in place.
  set_send(id, now + ctx.transaction_timeout(), static_cast<uint8_t>(NextAction::AwaitNotify));
  s.pending_failure.reset();
  track_subscribe(id, core::TransactionId(*sent));
  return {};
}

void SubscriptionUsage::resubscribe(UsageContext& ctx, SubscriptionHandle id, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  // Without a dialog there is nothing to refresh, so the subscription is requested anew.
  if (!found->second.dialog) return send_subscribe(ctx, id, now);
  auto sent = subscription_request(ctx, id, *found->second.dialog, found->second.request.expires.secs(), now);
  if (sent) return;
  // Null for errors other than a send failure, such as a missing account; those fall through to
  // the end below.
  const auto* send = sent.error().get<error::Send>();
  // The endpoint asked the host for a stream transport: the refresh
  // tries again after the back-off instead of giving the dialog up.
  if (send && send->error.kind == core::SendError::Kind::NeedsStreamTransport)
    return on_subscription_refresh_due(ctx, id, std::nullopt, now);
  on_subscription_terminated(ctx, id, SubscriptionEndReason::Unreachable, std::nullopt, std::nullopt);
}

// Success here does not mean the subscription is gone: with a dialog the record stays, marked as
// ending, and the AwaitNotify timer runs.
void SubscriptionUsage::unsubscribe(UsageContext& ctx, SubscriptionHandle id, Instant now) {
  auto found = state_->subscriptions.find(id);
  if (found == state_->subscriptions.end()) return;
  if (!found->second.dialog)
    return on_subscription_terminated(ctx, id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
  // Set before the request, so that a failure handled later by on_subscribe_response or
  // on_subscription_refresh_due finishes the end instead of subscribing again.
  found->second.ending = true;
  if (!subscription_request(ctx, id, *found->second.dialog, 0, now))
    on_subscription_terminated(ctx, id, SubscriptionEndReason::Unsubscribed, std::nullopt, std::nullopt);
}

}  // namespace tovrek::ua

namespace tovrek::ua {

// An error comes back only when the subscription could not be created. If the send fails, the id
// is still returned, though its record is already gone and a SubscriptionEnded event tells why.
Result<SubscriptionHandle, Error> SubscriptionUsage::subscribe_conference_of(UsageContext& ctx, AccountId account,
                                                                             core::Uri focus, Instant now) {
  TOVREK_TRY_ASSIGN(id, create_subscription(ctx, account, ConferenceSubscription::request(std::move(focus))));
  send_subscribe(ctx, id, now);
  ctx.pump(now);
  return id;
}

}  // namespace tovrek::ua
