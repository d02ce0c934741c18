// Sending a MESSAGE outside any dialog, always through the account's own
// server, and how each one ends: its final answer, a failed transaction, an
// unanswered challenge, or a resend no stream transport carried.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/client_transaction.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

bool is_stream_protocol(std::optional<core::Transport> protocol) { return protocol && *protocol != core::Transport::Udp; }

bool is_message_request(const core::RawMessage& request) {
  auto m = request.request_method();
  return m && *m == core::Method::Tag::Message;
}

bool message_has_to_tag(const core::RawMessage& request) {
  auto to = request.to_header();
  return to && to->tag().has_value();
}

}  // namespace

Result<MessageHandle, Error> Agent::send_message(AccountId id, const core::Uri& target, std::string_view content_type,
                                                 ByteSpan body, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const AccountConfig& account = found->second;
  // Without a connection of its own nothing proves the path has no
  // congestion-unsafe hop (RFC 3428 section 6).
  if (!is_stream_protocol(account.stream_protocol) && body.size() > kDatagramMessageBody)
    return make_unexpected(Error(error::MessageTooLarge{body.size(), kDatagramMessageBody}));
  std::string to = "<" + std::string(target.text()) + ">";
  for (const auto& [handle, m] : tables_.messages)
    if (m.target == to) return make_unexpected(Error(error::MessagePending{}));
  if (!account.destination) return make_unexpected(Error(error::NotLocated{}));

  core::RequestTemplate request(core::Method(core::Method::Tag::Message), target, account.transport,
                                *account.destination);
  request.to(to);
  request.from(from_value(account));
  request.call_id(std::make_shared<const std::string>(endpoint_.random_token()));
  request.body(content_type, std::make_shared<const Bytes>(body.begin(), body.end()));
  auto sent = account.credentials ? endpoint_.send_request_with(request, *account.credentials, now)
                                  : endpoint_.send_request(request, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  const MessageHandle handle = next_message_handle();
  tables_.messages.insert_or_assign(handle, MessageSend{.account = id, .target = std::move(to), .held_retry = std::nullopt, .pending_failure = std::nullopt});
  indexes_.message_transactions.insert_or_assign(core::TransactionId(*sent), handle);
  drive(now);
  return handle;
}

void Agent::finish_message(MessageHandle message, core::StatusCode status, std::optional<core::RawMessage> response) {
  tables_.messages.erase(message);
  for (auto it = indexes_.message_transactions.begin(); it != indexes_.message_transactions.end();)
    it = it->second == message ? indexes_.message_transactions.erase(it) : std::next(it);
  push_event(event::MessageSent{message, status, std::move(response)});
}

Agent::Passed Agent::on_message_event(core::EndpointEvent event, Instant now) {
  if (auto* e = event.get<ee::IncomingInDialog>(); e && is_message_request(e->request)) {
    auto call = indexes_.dialogs.find(e->dialog.slot());
    if (call == indexes_.dialogs.end()) return event;
    on_message(call->second, e->transaction, e->request, now);
    return std::nullopt;
  }
  // A To tag names a dialog this end does not have: the default answers
  // give it 481.
  if (auto* e = event.get<ee::IncomingOutOfDialog>(); e && is_message_request(e->request) && !message_has_to_tag(e->request)) {
    on_message(std::nullopt, e->transaction, e->request, now);
    return std::nullopt;
  }

  std::optional<core::TransactionId> transaction = client_transaction_of(event);
  if (!transaction) return event;
  auto owner = indexes_.message_transactions.find(*transaction);
  if (owner == indexes_.message_transactions.end()) return event;
  const MessageHandle id = owner->second;
  auto found = tables_.messages.find(id);

  if (const auto* ended = event.get<ee::TransactionTerminated>()) {
    // A failed transaction's RequestFailed may come after its end.
    if (found == tables_.messages.end() || ended->reason == core::TransactionEnd::Completed)
      indexes_.message_transactions.erase(owner);
  } else if (found == tables_.messages.end()) {
    return event;  // no send owns it any more
  } else if (event.get<ee::Challenged>() || event.get<ee::TokenChallenged>()) {
    // Without credentials the kept challenge ends it after the pump.
    Resent resent = resend_challenged(found->second.account, *transaction, now);
    if (resent.transaction)
      attach_message_request(id, *transaction, *resent.transaction);
    else if (resent.held) {
      found->second.held_retry = *transaction;
      indexes_.challenged_messages.insert(id);
    }
  } else if (auto* response = event.get<ee::Response>()) {
    const uint16_t code = response->status.code();
    if (code == 401 || code == 407) {
      found->second.pending_failure = PendingFailure{response->status, std::move(response->response)};
      indexes_.challenged_messages.insert(id);
    } else if (code >= 200) {
      finish_message(id, response->status, std::move(response->response));
    }
  } else if (const auto* failed = event.get<ee::RequestFailed>()) {
    const bool transport = failed->reason == core::RequestFailure::TransportFailed;
    finish_message(id, core::StatusCode(transport ? 503 : 408), std::nullopt);
  }
  return std::nullopt;
}

void Agent::sweep_message_failures(Instant /*now*/) {
  for (MessageHandle id : unanswered_challenges(indexes_.challenged_messages, tables_.messages)) {
    PendingFailure failure = std::move(*tables_.messages.at(id).pending_failure);
    finish_message(id, failure.status, std::move(failure.response));
  }
}

// A held resend keeps its message noted as challenged, so the notes are
// read, not every send.
void Agent::give_up_held_messages() {
  std::vector<std::pair<MessageHandle, core::TransactionId>> held;
  for (MessageHandle id : indexes_.challenged_messages)
    if (auto m = tables_.messages.find(id); m != tables_.messages.end() && m->second.held_retry)
      held.emplace_back(id, *m->second.held_retry);
  std::sort(held.begin(), held.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [id, key] : held) {
    (void)endpoint_.drop_pending_challenge(key);
    finish_message(id, core::StatusCode(513), std::nullopt);
  }
}

}  // namespace tovrek::ua
