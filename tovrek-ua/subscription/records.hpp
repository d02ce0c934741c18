#pragma once
// A SUBSCRIBE dialog usage as the agent's tables hold it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

enum class SubscriptionState : uint8_t { Requesting, Pending, Active, Retrying };

enum class SubscriptionEndReason : uint8_t {
  Deactivated, Probation, Rejected, Timeout, GaveUp, NoResource, Invariant, Unstated, Unsubscribed, BadEvent,
  Refused, Redirected, Unreachable, NoNotify, Expired,
};

struct SubscriptionRecord {
  SubscriptionState state = SubscriptionState::Requesting;
  AccountId account = 0;
  std::optional<Instant> expiry;
  std::optional<Instant> send_timer;
  uint8_t send_kind = 0;  // 0 waiting for the first NOTIFY, 1 refresh, other: retry
  std::optional<Instant> second_deadline;  // disarmed with the send timer
  std::shared_ptr<const std::string> call_id;
  std::string local_tag;
  uint32_t cseq = 0;  // the next SUBSCRIBE carries this plus one
  std::optional<core::TransactionId> held_retry;
  std::optional<PendingFailure> pending_failure;
  uint32_t failed_refreshes = 0;
};

}  // namespace tovrek::ua
