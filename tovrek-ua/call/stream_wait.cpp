// The calls' part of the wait for a stream transport: whether a challenge
// answer or a send of theirs is held for one, giving the held answers up
// (a placed INVITE first drops its surplus SDES keys and goes out again on
// a datagram when that makes it fit; what is left fails with 513 when the
// sweeps settle it), and the parked sends once no stream will come. Also
// the placed INVITE that failed over to the account's next server.
#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-core/endpoint/failover/rebuild.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/oversize/crypto_lines.hpp"

namespace tovrek::ua {
namespace {

constexpr core::StatusCode kCallStreamTooLarge{513};

// The keys of the held answers still waiting for a stream, in key order.
template <class Table>
auto call_stream_held_keys(const Table& table) {
  std::vector<typename Table::key_type> keys;
  for (const auto& [key, entry] : table)
    if (entry.retrying) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The held INVITE with its offer shortened, same Via and CSeq; none when
// nothing could be dropped or the request does not rebuild.
std::optional<core::RawMessage> call_shortened_invite(const core::RawMessage& invite) {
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

// Only a challenge noted as held can hold a resend: its note stays while
// the resend is held, so the notes are read, not every call.
bool CallUsage::has_held_retries() const {
  for (const auto& [key, h] : state_->held_invite_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : state_->held_request_challenges)
    if (h.retrying) return true;
  for (const auto& [key, h] : state_->session_change_challenges)
    if (h.retrying) return true;
  return false;
}

bool CallUsage::has_parked_sends() const { return !state_->deferred_sends.empty(); }

void CallUsage::give_up_held_invites(UsageContext& ctx, const std::string& failure, Instant now) {
  for (core::TransactionId key : call_stream_held_keys(state_->held_invite_challenges)) {
    std::optional<CallHandle> call;
    std::optional<AccountId> account;
    if (auto owner = state_->invite_transactions.find(key); owner != state_->invite_transactions.end()) {
      call = owner->second;
      if (auto r = state_->calls.find(*call); r != state_->calls.end()) account = r->second.account;
      else call.reset();
    }
    if (std::shared_ptr<const core::Credentials> credentials = ctx.answer_challenge(account, key)) {
      if (std::optional<core::HeldRetry> held = ctx.endpoint().take_pending_challenge(key)) {
        std::optional<core::RawMessage> shorter = call_shortened_invite(held->request);
        if (shorter) held->request = std::move(*shorter);
        ctx.endpoint().hold_challenge(key, std::move(*held));
        if (shorter) {
          auto resent = ctx.endpoint().answer_challenge(key, *credentials, now);
          if (resent && resent->kind == core::TransactionKind::InviteClient && call && state_->calls.contains(*call)) {
            move_call_invite(ctx, *call, key, *resent);
            continue;
          }
        }
      }
    }
    // Still too large, or no way to send it again: the call ends 513.
    (void)ctx.endpoint().drop_pending_challenge(key);
    if (auto held = state_->held_invite_challenges.find(key); held != state_->held_invite_challenges.end()) {
      held->second.retrying = false;
      held->second.status = kCallStreamTooLarge;
      held->second.reason = CallEndReason::Unreachable;
      held->second.response.reset();
    }
    if (call)
      if (auto r = state_->calls.find(*call); r != state_->calls.end())
        r->second.ending.causes = {Reason::sip(kCallStreamTooLarge.code(), failure)};
  }
}

void CallUsage::give_up_held_in_dialog(UsageContext& ctx) {
  for (core::TransactionId key : call_stream_held_keys(state_->held_request_challenges)) {
    (void)ctx.endpoint().drop_pending_challenge(key);
    HeldRequestChallenge& held = state_->held_request_challenges.at(key);
    held.retrying = false;
    held.status = kCallStreamTooLarge;
  }
  for (core::TransactionId key : call_stream_held_keys(state_->session_change_challenges)) {
    (void)ctx.endpoint().drop_pending_challenge(key);
    HeldSessionChallenge& held = state_->session_change_challenges.at(key);
    held.retrying = false;
    held.status = kCallStreamTooLarge;
    held.response.reset();
  }
}

void CallUsage::fail_parked_sends(UsageContext& ctx, const std::string& failure, Instant now) {
  std::vector<DeferredSend> parked = std::exchange(state_->deferred_sends, {});
  for (const DeferredSend& entry : parked) {
    if (const auto* bye = std::get_if<deferred::CallBye>(&entry)) {
      if (auto call = state_->calls.find(bye->call); call != state_->calls.end())
        call->second.ending.causes = {Reason::sip(513, failure)};
      end_call(ctx, bye->call, CallEndReason::LocalHangup, core::StatusCode(513), std::nullopt, now);
    } else if (const auto* change = std::get_if<deferred::CallReoffer>(&entry)) {
      reoffers().clear_session_change(change->call);
      ctx.push_event(event::SessionChangeFailed{change->call, core::StatusCode(513), std::nullopt, std::nullopt});
    }
    // Parked ACKs, PRACKs, NOTIFYs, session-timer BYEs and refreshes
    // have no one left to tell.
  }
}

bool CallUsage::owns_invite(core::TransactionId transaction) const {
  return state_->invite_transactions.contains(transaction);
}

void CallUsage::invite_failed_over(UsageContext& ctx, core::TransactionId failed, core::TransactionId moved) {
  auto c = state_->invite_transactions.find(failed);
  if (c == state_->invite_transactions.end()) return;
  // The same INVITE, CSeq and all, on a new transaction: the call's own
  // CSeq does not move as it does for a challenge answer.
  const CallHandle call = c->second;
  auto r = state_->calls.find(call);
  if (r == state_->calls.end()) return;
  const uint32_t cseq = r->second.signalling.cseq;
  move_call_invite(ctx, call, failed, moved);
  state_->calls.at(call).signalling.cseq = cseq;
}

}  // namespace tovrek::ua
