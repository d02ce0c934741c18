#pragma once
// One MESSAGE this end sent, until its final answer.
#include <optional>
#include <string>

#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

struct MessageSend {
  AccountId account = 0;
  std::string target;  // the target URI in angle brackets, as it went in To
  std::optional<core::TransactionId> held_retry;
  std::optional<PendingFailure> pending_failure;  // the 401 or 407 being answered
};

// Bodies of MESSAGEs sent over an account without a connection of its own,
// and of MESSAGEs received.
inline constexpr size_t kDatagramMessageBody = 1300;
inline constexpr size_t kReceivedMessageBody = 32768;

}  // namespace tovrek::ua
