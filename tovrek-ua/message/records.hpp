#pragma once
// One MESSAGE this end sent, until its final answer.
#include <optional>

#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::ua {

struct MessageSend {
  AccountId account = 0;
  std::optional<core::TransactionId> held_retry;
  std::optional<core::StatusCode> pending_failure;
};

}  // namespace tovrek::ua
