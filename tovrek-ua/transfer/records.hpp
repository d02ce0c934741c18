#pragma once
// A REFER received outside any call, held until the application decides.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

struct TransferRecord {
  uint32_t refer_cseq = 0;
  core::NonInviteServerHandle refer;
  std::optional<core::RawMessage> request;
  bool awaiting_decision = true;
  std::optional<Instant> decision_deadline;
  std::optional<core::StatusCode> last_status;
  std::optional<Instant> subscription_expiry;
  TransferSubscription subscription;
};

}  // namespace tovrek::ua
