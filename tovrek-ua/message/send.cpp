// How each MESSAGE this end sent ends: its final answer, a failed
// transaction, an unanswered challenge, or a resend no stream transport
// carried; and the MESSAGEs that arrive.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/client_transaction.hpp"
#include "tovrek-ua/agent/held_retry.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/message/records.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

bool is_message_request(const core::RawMessage& request) {
  auto m = request.request_method();
  return m && *m == core::Method::Tag::Message;
}

bool message_has_to_tag(const core::RawMessage& request) {
  auto to = request.to_header();
  return to && to->tag().has_value();
}

}  // namespace

void MessageUsage::finish(UsageContext& ctx, MessageHandle message, core::StatusCode status,
                          std::optional<core::RawMessage> response) {
  state_->sends.erase(message);
  auto& transactions = state_->transactions;
  for (auto it = transactions.begin(); it != transactions.end();)
    it = it->second == message ? transactions.erase(it) : std::next(it);
  ctx.push_event(event::MessageSent{message, status, std::move(response)});
}

Passed MessageUsage::on_event(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (auto* e = event.get<ee::IncomingInDialog>(); e && is_message_request(e->request)) {
    std::optional<CallHandle> call = ctx.calls().call_of_dialog(e->dialog.slot());
    if (!call) return event;
    on_message(ctx, *call, e->transaction, e->request, now);
    return std::nullopt;
  }
  // A To tag names a dialog this end does not have: the default answers
  // give it 481.
  if (auto* e = event.get<ee::IncomingOutOfDialog>(); e && is_message_request(e->request) && !message_has_to_tag(e->request)) {
    on_message(ctx, std::nullopt, e->transaction, e->request, now);
    return std::nullopt;
  }

  std::optional<core::TransactionId> transaction = client_transaction_of(event);
  if (!transaction) return event;
  auto& transactions = state_->transactions;
  auto& sends = state_->sends;
  auto owner = transactions.find(*transaction);
  if (owner == transactions.end()) return event;
  const MessageHandle id = owner->second;
  auto found = sends.find(id);

  if (const auto* ended = event.get<ee::TransactionTerminated>()) {
    // A failed transaction's RequestFailed may come after its end.
    if (found == sends.end() || ended->reason == core::TransactionEnd::Completed)
      transactions.erase(owner);
  } else if (found == sends.end()) {
    return event;  // no send owns it any more
  } else if (event.get<ee::Challenged>() || event.get<ee::TokenChallenged>()) {
    // Without credentials the kept challenge ends it after the pump.
    ChallengeResend resent = ctx.resend_challenged(found->second.account, *transaction, now);
    if (resent.transaction) {
      move_send(id, *transaction, *resent.transaction);
    } else if (resent.held) {
      found->second.held_retry = *transaction;
      state_->challenged.insert(id);
    }
  } else if (auto* response = event.get<ee::Response>()) {
    const uint16_t code = response->status.code();
    if (code == 401 || code == 407) {
      found->second.pending_failure = PendingFailure{response->status, std::move(response->response)};
      state_->challenged.insert(id);
    } else if (code >= 200) {
      finish(ctx, id, response->status, std::move(response->response));
    }
  } else if (const auto* failed = event.get<ee::RequestFailed>()) {
    const bool transport = failed->reason == core::RequestFailure::TransportFailed;
    finish(ctx, id, core::StatusCode(transport ? 503 : 408), std::nullopt);
  }
  return std::nullopt;
}

void MessageUsage::move_send(MessageHandle message, core::TransactionId old_key, core::TransactionId new_key) {
  state_->transactions.erase(old_key);
  state_->transactions.insert_or_assign(new_key, message);
  if (auto m = state_->sends.find(message); m != state_->sends.end()) {
    m->second.pending_failure.reset();
    m->second.held_retry.reset();
  }
}

// A send's challenge answer and its failover move the same way.
void MessageUsage::request_moved(UsageContext& /*ctx*/, core::TransactionId old_key, core::TransactionId new_key,
                                 Moved /*how*/) {
  if (auto owner = state_->transactions.find(old_key); owner != state_->transactions.end())
    move_send(owner->second, old_key, new_key);
}

void MessageUsage::retry_deferred_requests(UsageContext& ctx, Instant now) {
  retry_held(ctx, state_->sends, now, [this](MessageHandle message, core::TransactionId old_key,
                                             core::TransactionId new_key) { move_send(message, old_key, new_key); });
}

void MessageUsage::sweep(UsageContext& ctx, Instant /*now*/) {
  for (MessageHandle id : unanswered_challenges(state_->challenged, state_->sends)) {
    PendingFailure failure = std::move(*state_->sends.at(id).pending_failure);
    finish(ctx, id, failure.status, std::move(failure.response));
  }
}

bool MessageUsage::has_held_retries() const {
  return any_held(state_->challenged, state_->sends, [](const MessageSend& m) { return m.held_retry.has_value(); });
}

// A held resend keeps its message noted as challenged, so the notes are
// read, not every send.
void MessageUsage::give_up_held(UsageContext& ctx, const std::string& /*failure*/, Instant /*now*/) {
  std::vector<std::pair<MessageHandle, core::TransactionId>> held;
  for (MessageHandle id : state_->challenged)
    if (auto m = state_->sends.find(id); m != state_->sends.end() && m->second.held_retry)
      held.emplace_back(id, *m->second.held_retry);
  std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [id, key] : held) {
    (void)ctx.endpoint().drop_pending_challenge(key);
    finish(ctx, id, core::StatusCode(513), std::nullopt);
  }
}

}  // namespace tovrek::ua
