// Giving up the challenge answers held for want of a stream transport:
// what the endpoint now lets go over datagrams is sent first; each usage's
// remaining request fails with 513, except a placed INVITE, which first
// drops its surplus SDES keys and goes out again on a datagram when that
// makes it fit.
#include <algorithm>
#include <vector>

#include "tovrek-core/endpoint/failover/rebuild.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/oversize/crypto_lines.hpp"
#include "tovrek-ua/oversize/stream_wait.hpp"

namespace tovrek::ua {
namespace {

constexpr core::StatusCode kTooLarge{513};

template <class Table, class Keep>
auto held_keys(const Table& table, Keep keep) {
  std::vector<typename Table::key_type> keys;
  for (const auto& [key, entry] : table)
    if (keep(entry)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The held INVITE with its offer shortened, same Via and CSeq; none when
// nothing could be dropped or the request does not rebuild.
std::optional<core::RawMessage> shortened_invite(const core::RawMessage& invite) {
  const core::RawMessageView view = invite.view();
  std::optional<std::string> body = keep_preferred_crypto(view.body_text());
  if (!body) return std::nullopt;
  std::optional<std::string_view> via = view.header(core::KnownName::Via);
  auto cseq = view.cseq();
  if (!via || !cseq) return std::nullopt;
  auto rebuilt = core::rebuild_request(view, *via, cseq->number, {}, as_bytes(std::string_view(*body)));
  if (!rebuilt) return std::nullopt;
  return std::move(*rebuilt);
}

}  // namespace

void Agent::give_up_held_requests(Instant now) {
  set_stream_wait_deadline(std::nullopt);
  // Destinations whose streams were asked for in vain may now take the
  // smaller requests over datagrams: send what fits before failing the rest.
  if (endpoint_.streams_refused()) retry_deferred_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);

  give_up_held_invites(failure, now);

  for (AccountId id :
       held_keys(tables_.registrations, [](const RegistrationRecord& r) { return r.held_challenge.has_value(); })) {
    auto reg = tables_.registrations.find(id);
    if (reg == tables_.registrations.end() || !reg->second.held_challenge) continue;
    (void)endpoint_.drop_pending_challenge(*reg->second.held_challenge);
    reg->second.held_challenge.reset();
    reg->second.challenge.reset();
    registration_failed(id, RegistrationFailure::Unreachable, kTooLarge, std::nullopt);
  }

  for (core::TransactionId key :
       held_keys(calls_.state().held_request_challenges, [](const HeldRequestChallenge& h) { return h.retrying; })) {
    (void)endpoint_.drop_pending_challenge(key);
    HeldRequestChallenge& held = calls_.state().held_request_challenges.at(key);
    held.retrying = false;
    held.status = kTooLarge;
  }
  for (core::TransactionId key :
       held_keys(calls_.state().session_change_challenges, [](const HeldSessionChallenge& h) { return h.retrying; })) {
    (void)endpoint_.drop_pending_challenge(key);
    HeldSessionChallenge& held = calls_.state().session_change_challenges.at(key);
    held.retrying = false;
    held.status = kTooLarge;
    held.response.reset();
  }

  for (SubscriptionHandle id :
       held_keys(tables_.subscriptions, [](const SubscriptionRecord& s) { return s.held_retry.has_value(); })) {
    auto sub = tables_.subscriptions.find(id);
    if (sub == tables_.subscriptions.end() || !sub->second.held_retry) continue;
    (void)endpoint_.drop_pending_challenge(*sub->second.held_retry);
    sub->second.held_retry.reset();
    sub->second.pending_failure.reset();
    on_subscription_terminated(id, SubscriptionEndReason::Refused, kTooLarge, std::nullopt);
  }

  {
    UsageContext ctx = context();
    messages_.give_up_held(ctx, failure, now);
  }
  give_up_held_publications(now);
}

void Agent::give_up_held_invites(const std::string& failure, Instant now) {
  for (core::TransactionId key :
       held_keys(calls_.state().held_invite_challenges, [](const HeldInviteChallenge& h) { return h.retrying; })) {
    std::optional<CallHandle> call;
    std::optional<AccountId> account;
    if (auto owner = calls_.state().invite_transactions.find(key); owner != calls_.state().invite_transactions.end()) {
      call = owner->second;
      if (auto r = calls_.state().calls.find(*call); r != calls_.state().calls.end()) account = r->second.account;
      else call.reset();
    }
    if (std::shared_ptr<const core::Credentials> credentials = answer_challenge(account, key)) {
      if (std::optional<core::HeldRetry> held = endpoint_.take_pending_challenge(key)) {
        std::optional<core::RawMessage> shorter = shortened_invite(held->request);
        if (shorter) held->request = std::move(*shorter);
        endpoint_.hold_challenge(key, std::move(*held));
        if (shorter) {
          auto resent = endpoint_.answer_challenge(key, *credentials, now);
          if (resent && resent->kind == core::TransactionKind::InviteClient && call && calls_.state().calls.contains(*call)) {
            move_call_invite(*call, key, *resent);
            continue;
          }
        }
      }
    }
    // Still too large, or no way to send it again: the call ends 513.
    (void)endpoint_.drop_pending_challenge(key);
    if (auto held = calls_.state().held_invite_challenges.find(key); held != calls_.state().held_invite_challenges.end()) {
      held->second.retrying = false;
      held->second.status = kTooLarge;
      held->second.reason = CallEndReason::Unreachable;
      held->second.response.reset();
    }
    if (call)
      if (auto r = calls_.state().calls.find(*call); r != calls_.state().calls.end())
        r->second.causes = {Reason::sip(kTooLarge.code(), failure)};
  }
}

}  // namespace tovrek::ua
