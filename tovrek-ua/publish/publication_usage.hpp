#pragma once
// The publication usage: event state this end publishes (one presence
// document per account, or any event package), each PUBLISH until its
// answer, refreshes and expiry; and the quality reports of ended calls.
// Its state is its own: the agent reaches it through these calls, the
// host's commands through its view.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/event.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/publish/publication_types.hpp"
#include "tovrek-ua/publish/quality_report.hpp"

namespace tovrek::ua {

struct PublicationRecord;
struct QualityReport;

class PublicationUsage {
 public:
  struct State;

  PublicationUsage();
  ~PublicationUsage();
  PublicationUsage(PublicationUsage&&) noexcept;
  PublicationUsage& operator=(PublicationUsage&&) noexcept;

  // Rebuilds the tables under the keys the agent drew at their places.
  void rekey(const KeyedHash& publications, const KeyedHash& transactions, const KeyedHash& quality_reports);

  // A record with nothing published; no target means the account's aor.
  Result<PublicationHandle, Error> new_publication(UsageContext& ctx, AccountId account,
                                                   std::optional<core::Uri> target, Duration expires,
                                                   std::string event, bool presence);
  // A final response to the publication's outstanding PUBLISH.
  void on_publish_response(PublicationHandle publication, const core::RawMessage& response, Instant now);
  // The outstanding PUBLISH ended without an answer to read: reported as
  // `failure` (when one was out) and the queued change applied.
  void end_publish_request(PublicationHandle publication, publication_event::Failed failure);
  // Deletes the record and its transactions; sends and reports nothing.
  void remove_publication(PublicationHandle publication);
  // The refresh or expiry the publication's timer fired for.
  void publication_refresh(PublicationHandle publication, Instant now);
  // Sends what the publication queued, then hands on what it reports.
  void send_publish(UsageContext& ctx, PublicationHandle publication, Instant now);
  // After a publication's refresh, expiry or in-flight request changed.
  void publication_timers_changed(PublicationHandle publication);
  // A challenged PUBLISH whose resend waits for a stream transport: held on
  // its record and noted, so the stream wait finds it.
  void hold_publication_retry(PublicationHandle publication, core::TransactionId transaction);
  // The account's publications go with it, silently.
  void forget_account(AccountId account);

  // Keeps an ending call's parties for its report (the 32 latest).
  void keep_for_quality_report(UsageContext& ctx, CallHandle call);

  // The pump's publication stage: answers, challenges and failures of PUBLISH.
  Passed on_event(UsageContext& ctx, core::EndpointEvent event, Instant now);
  // The refreshes and expiries due.
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  // Challenge answers that waited for a stream transport, sent again.
  void retry_deferred_requests(UsageContext& ctx, Instant now);
  // PUBLISHes whose 401 or 407 stayed unanswered through the pump fail.
  void sweep(UsageContext& ctx, Instant now);

  bool owns(core::TransactionId transaction) const;
  // The publication's PUBLISH went out again on `new_key`: answered with
  // credentials, or failed over to the next server (the same for a PUBLISH).
  void request_moved(UsageContext& ctx, core::TransactionId old_key, core::TransactionId new_key, Moved how);
  bool has_held_retries() const;
  // Publications whose challenge answer waits for a stream transport fail
  // with 513.
  void give_up_held(UsageContext& ctx, const std::string& failure, Instant now);
  bool has_requests_in_flight() const;

  bool contains(PublicationHandle publication) const;
  // For tests: the records, their transactions, the timer index and the
  // ended calls kept for their reports.
  const Table<PublicationHandle, PublicationRecord>& table() const;
  Table<PublicationHandle, PublicationRecord>& table();
  const Table<core::TransactionId, PublicationHandle>& transactions() const;
  const TimerIndex<PublicationHandle>& timers() const;
  const Table<CallHandle, QualityReport>& kept_reports() const;

 private:
  // The host's commands reach the records through their view.
  friend class PublicationCommands;
  // The publication's bookkeeping moves to the transaction its PUBLISH
  // went out again on; its failure and held resend go.
  void move_request(PublicationHandle publication, core::TransactionId old_key, core::TransactionId new_key);

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
