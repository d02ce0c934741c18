#pragma once
// A SUBSCRIBE dialog usage as the subscription usage holds it, and that
// usage's state. Private to subscription/ and conference/.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/pending_failures.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/conference/held.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/message_summary.hpp"
#include "tovrek-ua/subscription/subscription_types.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {

struct SubscriptionRecord {
  SubscribeRequest request;
  AccountId account = 0;
  SubscriptionState state = SubscriptionState::Requesting;
  bool ending = false;  // the host's end sent a SUBSCRIBE with expiry zero
  std::shared_ptr<const std::string> call_id;
  std::string local_tag;
  uint32_t cseq = 0;  // of the last SUBSCRIBE sent outside the dialog
  std::optional<core::DialogHandle> dialog;
  std::optional<std::string> remote_tag;
  Duration granted;
  uint8_t send_kind = 0;  // a NextAction, what the send timer does when it fires
  std::optional<Instant> second_deadline;  // until when a further notifier forks; disarmed with the send timer
  uint32_t failed_refreshes = 0;  // consecutive failures, saturating
  std::optional<PendingFailure> pending_failure;  // the 401 or 407 being answered
  std::optional<core::TransactionId> held_retry;  // a challenge answer the endpoint holds
  std::vector<WatchedDialog> dialogs;              // at most 512
  std::optional<uint32_t> dialog_info_version;
  std::shared_ptr<const MessageSummary> summary;
  std::shared_ptr<const Presence> presence;
  HeldConference conference;

  explicit SubscriptionRecord(SubscribeRequest request) : request(std::move(request)) {}

  NextAction next_action() const { return static_cast<NextAction>(send_kind); }
  // Forgets what the notifier told: the dialog list, bodies and picture.
  void clear_watched_state() {
    dialogs.clear();
    dialog_info_version.reset();
    summary.reset();
    presence.reset();
    conference = HeldConference{};
  }
};

inline constexpr size_t kMaxWatchedDialogs = 512;

struct SubscriptionUsage::State {
  Table<SubscriptionHandle, SubscriptionRecord> subscriptions;
  // Each subscription's newest SUBSCRIBE.
  Table<core::TransactionId, SubscriptionHandle> transactions;
  // Subscriptions given a 401 or 407 to fail or a resend held for a stream
  // transport: the sweep reads these, not every record. The default hash
  // key, as the holders below: the ids are the stack's own.
  KeySet<SubscriptionHandle> challenged;
  // The subscriptions holding each endpoint dialog, so a release finds its
  // sharers without a walk.
  Table<core::SlotHandle, std::vector<SubscriptionHandle>> dialog_holders;
  // When each subscription expires, and when its one send timer fires
  // (its record's send_kind says what it does then).
  TimerIndex<SubscriptionHandle> expiry;
  TimerIndex<SubscriptionHandle> send;
};

}  // namespace tovrek::ua
