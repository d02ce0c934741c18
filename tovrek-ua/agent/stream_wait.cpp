// The wait for a stream transport, across every usage: what counts as
// waiting, the ten-second deadline armed once per waiting period, giving up
// the challenge answers held for one (what the endpoint now lets go over
// datagrams is sent first; each usage's remaining request fails with 513,
// except a placed INVITE, which first drops its surplus SDES keys and goes
// out again on a datagram when that makes it fit), and the host's report
// that no stream transport will come.
#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-core/endpoint/failover/rebuild.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/oversize/crypto_lines.hpp"
#include "tovrek-ua/oversize/stream_wait.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kStreamWait = Duration::from_secs(10);
constexpr core::StatusCode kStreamTooLarge{513};

template <class Table, class Keep>
auto stream_wait_held_keys(const Table& table, Keep keep) {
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

// Only a usage noted as challenged can hold a resend: its note stays while
// the resend is held, so the notes are read, not every record.
bool Agent::has_held_retries() const {
  if (registrations_.has_held_retries()) return true;
  for (const auto& [key, h] : calls_.state().held_invite_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : calls_.state().held_request_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : calls_.state().session_change_challenges)
    if (h.retrying) return true;
  return subscriptions_.has_held_retries() ||
         messages_.has_held_retries() ||
         publications_.has_held_retries();
}

bool Agent::has_stream_waits() const { return has_held_retries() || !calls_.state().deferred_sends.empty(); }

void Agent::sweep_stream_wait(Instant now) {
  if (!has_held_retries())
    set_stream_wait_deadline(std::nullopt);
  else if (!flows_.stream_wait_deadline)
    set_stream_wait_deadline(now + kStreamWait);
}

bool Agent::has_requests_in_flight() const {
  if (flows_.stream_wait_deadline || has_stream_waits()) return true;
  if (registrations_.has_requests_in_flight()) return true;
  if (publications_.has_requests_in_flight()) return true;
  if (subscriptions_.has_requests_in_flight()) return true;
  return messages_.has_requests_in_flight() || probes_.has_requests_in_flight();
}

void Agent::give_up_held_requests(Instant now) {
  set_stream_wait_deadline(std::nullopt);
  // Destinations whose streams were asked for in vain may now take the
  // smaller requests over datagrams: send what fits before failing the rest.
  if (endpoint_.streams_refused()) retry_deferred_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);

  give_up_held_invites(failure, now);

  {
    UsageContext ctx = context();
    registrations_.give_up_held(ctx, failure, now);
  }

  for (core::TransactionId key :
       stream_wait_held_keys(calls_.state().held_request_challenges, [](const HeldRequestChallenge& h) { return h.retrying; })) {
    (void)endpoint_.drop_pending_challenge(key);
    HeldRequestChallenge& held = calls_.state().held_request_challenges.at(key);
    held.retrying = false;
    held.status = kStreamTooLarge;
  }
  for (core::TransactionId key :
       stream_wait_held_keys(calls_.state().session_change_challenges, [](const HeldSessionChallenge& h) { return h.retrying; })) {
    (void)endpoint_.drop_pending_challenge(key);
    HeldSessionChallenge& held = calls_.state().session_change_challenges.at(key);
    held.retrying = false;
    held.status = kStreamTooLarge;
    held.response.reset();
  }

  {
    UsageContext ctx = context();
    subscriptions_.give_up_held(ctx, failure, now);
  }

  {
    UsageContext ctx = context();
    messages_.give_up_held(ctx, failure, now);
  }
  {
    UsageContext ctx = context();
    publications_.give_up_held(ctx, failure, now);
  }
}

void Agent::transport_failed(Instant now) {
  give_up_held_requests(now);
  const std::string failure = stream_failure_text(last_transport_wanted_);
  std::vector<DeferredSend> parked = std::exchange(calls_.state().deferred_sends, {});
  for (const DeferredSend& entry : parked) {
    if (const auto* bye = std::get_if<deferred::CallBye>(&entry)) {
      if (auto call = calls_.state().calls.find(bye->call); call != calls_.state().calls.end())
        call->second.causes = {Reason::sip(513, failure)};
      end_call(bye->call, CallEndReason::LocalHangup, core::StatusCode(513), std::nullopt, now);
    } else if (const auto* change = std::get_if<deferred::CallReoffer>(&entry)) {
      clear_session_change(change->call);
      push_event(event::SessionChangeFailed{change->call, core::StatusCode(513), std::nullopt, std::nullopt});
    }
    // Parked ACKs, PRACKs, NOTIFYs, session-timer BYEs and refreshes
    // have no one left to tell.
  }
  drive(now);
}

// The held retries of usages whose records the agent still keeps.
void Agent::give_up_held_invites(const std::string& failure, Instant now) {
  for (core::TransactionId key :
       stream_wait_held_keys(calls_.state().held_invite_challenges, [](const HeldInviteChallenge& h) { return h.retrying; })) {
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
      held->second.status = kStreamTooLarge;
      held->second.reason = CallEndReason::Unreachable;
      held->second.response.reset();
    }
    if (call)
      if (auto r = calls_.state().calls.find(*call); r != calls_.state().calls.end())
        r->second.causes = {Reason::sip(kStreamTooLarge.code(), failure)};
  }
}

}  // namespace tovrek::ua
