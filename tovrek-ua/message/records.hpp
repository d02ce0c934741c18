#pragma once
// One MESSAGE this end sent, until its final answer, and the state of the
// MESSAGE usage. Private to message/.
#include <optional>
#include <string>

#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/message/message_usage.hpp"

namespace tovrek::ua {

struct MessageSend {
  AccountId account = 0;
  std::string target;  // the target URI in angle brackets, as it went in To
  std::optional<core::TransactionId> held_retry;
  std::optional<PendingFailure> pending_failure;  // the 401 or 407 being answered
};

struct MessageUsage::State {
  Table<MessageHandle, MessageSend> sends;
  Table<core::TransactionId, MessageHandle> transactions;
  // Sends given a 401 or 407 to fail or a resend held for a stream
  // transport: the sweep and the give-up read these, not every send. The
  // default hash key: the ids are the stack's own.
  KeySet<MessageHandle> challenged;
};

// Bodies of MESSAGEs sent over an account without a connection of its own,
// and of MESSAGEs received.
inline constexpr size_t kDatagramMessageBody = 1300;
inline constexpr size_t kReceivedMessageBody = 32768;

}  // namespace tovrek::ua
