#pragma once
// The MESSAGE usage: the MESSAGEs this end sent outside any dialog, until
// their final answers, and the answers to MESSAGEs that arrive. Its state
// is its own; the agent reaches it only through these calls.
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"

namespace tovrek::ua {

struct MessageSend;

class MessageUsage {
 public:
  struct State;

  MessageUsage();
  ~MessageUsage();
  MessageUsage(MessageUsage&&) noexcept;
  MessageUsage& operator=(MessageUsage&&) noexcept;

  // Rebuilds the tables under the keys the agent drew at their places.
  void rekey(const KeyedHash& sends, const KeyedHash& transactions);

  // The pump's MESSAGE stage: a MESSAGE that arrives, and what becomes of
  // the ones this end sent.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  void handle_timeout(UsageContext& /*ctx*/, Instant /*now*/) {}
  std::optional<Instant> next_deadline() const { return std::nullopt; }
  // Challenge answers that waited for a stream transport, sent again.
  void retry_deferred_requests(UsageContext& ctx, Instant now);
  // Sends whose 401 or 407 stayed unanswered through the pump end with it.
  void sweep(UsageContext& ctx, Instant now);

  bool owns(core::TransactionId transaction) const;
  // The send's request went out again on `new_key`: answered with
  // credentials, or failed over to the next server (the same for a send).
  void request_moved(UsageContext& ctx, core::TransactionId old_key, core::TransactionId new_key, Moved how);
  bool has_held_retries() const;
  // Sends whose challenge answer waits for a stream transport end with 513.
  void give_up_held(UsageContext& ctx, const std::string& failure, Instant now);
  bool has_requests_in_flight() const;

  bool contains(MessageHandle message) const;
  // For tests: the sends and their transactions.
  const Table<MessageHandle, MessageSend>& sends() const;
  const Table<core::TransactionId, MessageHandle>& transactions() const;
  Table<core::TransactionId, MessageHandle>& transactions();

 private:
  // The host's send files its MESSAGE in the tables.
  friend class MessageCommands;

  // Removes the send with its transactions and queues its MessageSent.
  void finish(UsageContext& ctx, MessageHandle message, core::StatusCode status,
              std::optional<core::RawMessage> response);
  // The send's bookkeeping moves to the transaction its request went out
  // again on; its failure and held resend go.
  void move_send(MessageHandle message, core::TransactionId old_key, core::TransactionId new_key);
  // Answers a received MESSAGE and, when taken, queues MessageReceived.
  void on_message(UsageContext& ctx, std::optional<CallHandle> call, core::NonInviteServerHandle transaction,
                  const core::RawMessage& request, Instant now);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
