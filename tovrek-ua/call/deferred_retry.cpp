// Requests the endpoint refused for want of a stream transport, tried again
// once one may be open: first every usage's challenge answer that waited
// (registrations, placed INVITEs, a call's other requests, its session
// changes, subscriptions, MESSAGE sends, publications), then the parked
// in-dialog sends in the order they were parked.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

// A parked item was sent again, met the same refusal, or is let go.
enum class Retried : uint8_t { Sent, StillParked, Unparked };

template <class Key>
std::vector<Key> sorted_keys(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool refused_for_stream(const core::AckError& error) {
  return error.kind == core::AckError::Kind::Build && error.build.kind == core::SendError::Kind::NeedsStreamTransport;
}

}  // namespace

void Agent::retry_deferred_requests(Instant now) {
  // Credentials live only as long as one resend: resend_challenged takes
  // and drops them there.
  auto resend = [&](std::optional<AccountId> account, core::TransactionId transaction,
                    std::optional<core::TransactionId>& resent) {
    Resent r = resend_challenged(account, transaction, now);
    resent = r.transaction;
    if (r.transaction) return Retried::Sent;
    return r.held ? Retried::StillParked : Retried::Unparked;
  };

  // 1. REGISTERs.
  {
    UsageContext ctx = context();
    registrations_.retry_deferred_requests(ctx, now);
  }

  // 2. Placed INVITEs.
  std::vector<core::TransactionId> invites;
  for (const auto& [key, held] : calls_.state().held_invite_challenges)
    if (held.retrying) invites.push_back(key);
  for (core::TransactionId key : sorted_keys(std::move(invites))) {
    std::optional<CallHandle> call;
    std::optional<AccountId> account;
    if (auto owner = calls_.state().invite_transactions.find(key); owner != calls_.state().invite_transactions.end()) {
      call = owner->second;
      if (auto r = calls_.state().calls.find(*call); r != calls_.state().calls.end()) account = r->second.account;
    }
    std::optional<core::TransactionId> resent;
    Retried outcome = resend(account, key, resent);
    if (outcome == Retried::StillParked) continue;
    if (outcome == Retried::Sent && resent->kind == core::TransactionKind::InviteClient && call &&
        calls_.state().calls.contains(*call)) {
      move_call_invite(*call, key, *resent);
      continue;
    }
    if (auto held = calls_.state().held_invite_challenges.find(key); held != calls_.state().held_invite_challenges.end())
      held->second.retrying = false;
  }

  // 3. A call's other requests.
  std::vector<core::TransactionId> requests;
  for (const auto& [key, held] : calls_.state().held_request_challenges)
    if (held.retrying) requests.push_back(key);
  for (core::TransactionId key : sorted_keys(std::move(requests))) {
    std::optional<AccountId> account;
    if (auto found = calls_.state().request_accounts.find(key); found != calls_.state().request_accounts.end())
      account = found->second;
    std::optional<core::TransactionId> resent;
    Retried outcome = resend(account, key, resent);
    if (outcome == Retried::StillParked) continue;
    if (outcome == Retried::Sent)
      if (auto entry = calls_.state().call_requests.find(key); entry != calls_.state().call_requests.end()) {
        move_call_request(entry->second.first, key, *resent);
        continue;
      }
    if (auto held = calls_.state().held_request_challenges.find(key); held != calls_.state().held_request_challenges.end())
      held->second.retrying = false;
  }

  // 4. A call's re-INVITEs and UPDATEs.
  std::vector<core::TransactionId> changes;
  for (const auto& [key, held] : calls_.state().session_change_challenges)
    if (held.retrying) changes.push_back(key);
  for (core::TransactionId key : sorted_keys(std::move(changes))) {
    auto held = calls_.state().session_change_challenges.find(key);
    if (held == calls_.state().session_change_challenges.end()) continue;
    const CallHandle call = held->second.call;
    std::optional<AccountId> account;
    if (auto r = calls_.state().calls.find(call); r != calls_.state().calls.end()) account = r->second.account;
    std::optional<core::TransactionId> resent;
    Retried outcome = resend(account, key, resent);
    if (outcome == Retried::StillParked) continue;
    if (outcome == Retried::Sent) {
      attach_session_change_request(call, key, *resent);
      continue;
    }
    if (auto again = calls_.state().session_change_challenges.find(key); again != calls_.state().session_change_challenges.end())
      again->second.retrying = false;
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

  // 8. The parked in-dialog sends, oldest first; what is refused again
  // lands on the fresh list for the next pass.
  std::vector<DeferredSend> parked = std::exchange(calls_.state().deferred_sends, {});
  for (DeferredSend& entry : parked) {
    if (auto* ack = std::get_if<deferred::DialogAck>(&entry)) {
      auto sent = endpoint_.acknowledge(ack->dialog, ack->body, now);
      if (!sent && refused_for_stream(sent.error())) defer_send(std::move(entry));
    } else if (auto* invite_ack = std::get_if<deferred::InviteAck>(&entry)) {
      auto sent = endpoint_.acknowledge_invite(invite_ack->invite, invite_ack->body, now);
      if (!sent && refused_for_stream(sent.error())) defer_send(std::move(entry));
    } else if (auto* prack = std::get_if<deferred::Prack>(&entry)) {
      auto sent = endpoint_.send_prack(prack->provisional, prack->body, now);
      if (sent) {
        if (auto owner = calls_.state().dialogs.find(prack->provisional.dialog.slot()); owner != calls_.state().dialogs.end())
          calls_.track_call_request(owner->second, *sent, CallRequestKind::Prack);
      } else if (refused_for_stream(sent.error())) {
        defer_send(std::move(entry));
      }
    } else if (auto* notify = std::get_if<deferred::CallNotify>(&entry)) {
      send_call_notify(notify->call, notify->dialog, std::move(notify->event), std::move(notify->request), now);
    } else if (const auto* bye = std::get_if<deferred::DialogBye>(&entry)) {
      session_timer_bye(bye->dialog, now);
    } else if (const auto* call_bye = std::get_if<deferred::CallBye>(&entry)) {
      end_call_with(call_bye->call, now);
    } else if (const auto* reoffer = std::get_if<deferred::CallReoffer>(&entry)) {
      retry_session_change(reoffer->call, now);
    } else if (const auto* resubscription = std::get_if<deferred::Resubscription>(&entry)) {
      resubscribe(resubscription->subscription, now);
    }
  }
}

}  // namespace tovrek::ua
