#pragma once
// PUBLISH of event state (RFC 3903) and end-of-call quality reports, as the
// publication usage holds them, and that usage's state. Private to publish/.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/publish/publication_types.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"

namespace tovrek::ua {

// One publication. Everything it reports waits in `events` until the
// agent's send step hands it on; everything it sends waits in `requests`.
struct PublicationRecord {
  static constexpr size_t kMaxEvents = 64;

  AccountId account = 0;
  bool presence = false;
  std::string event;
  core::Uri target;  // Request-URI and To of every PUBLISH
  Duration expires = Duration::from_secs(3600);
  std::optional<Document> body;
  std::optional<std::string> etag;
  std::optional<Instant> refresh_at;
  std::optional<Instant> expires_at;
  std::optional<PublishRequest> in_flight;
  std::optional<PublicationChange> queued;
  std::deque<PublishRequest> requests;
  std::deque<PublicationEvent> events;
  // A challenge whose resend waits for a stream transport, and a 401 or
  // 407 not answered yet.
  std::optional<core::TransactionId> held_retry;
  std::optional<core::StatusCode> pending_failure;

  explicit PublicationRecord(core::Uri target) : target(std::move(target)) {}
  // A new document to publish.
  void set_body(std::string content_type, Bytes bytes) { change(Document{std::move(content_type), std::move(bytes)}); }
  // Applied now, or remembered (only the latest) while a PUBLISH is out.
  void change(PublicationChange next);
  // The remembered change, once the outstanding PUBLISH has ended.
  void apply_queued();
  void queue_request(PublishKind kind, std::optional<std::string> if_match, std::optional<Document> doc);
  // The oldest is dropped when 64 wait.
  void queue_event(PublicationEvent event);
  void forget_state() {
    etag.reset();
    refresh_at.reset();
    expires_at.reset();
  }
};

// An ended call kept until its quality report is handled.
struct QualityReport {
  CallIdentity identity;
  AccountId account = 0;
  bool incoming = false;
};
inline constexpr size_t kKeptQualityReports = 32;

// When a publication is next due: its expiry, or its refresh while no
// PUBLISH of it is in flight, whichever comes first.
std::optional<Instant> publication_due(const PublicationRecord& publication);

struct PublicationUsage::State {
  Table<PublicationHandle, PublicationRecord> publications;
  Table<core::TransactionId, PublicationHandle> transactions;
  // Publications given a 401 or 407 to fail or a resend held for a stream
  // transport: the sweep and the give-up read these, not every record. The
  // default hash key: the ids are the stack's own.
  KeySet<PublicationHandle> challenged;
  TimerIndex<PublicationHandle> timers;  // expiry, or refresh while nothing is in flight
  // Ended calls whose quality report is still to be handled, and their
  // ids oldest first.
  Table<CallHandle, QualityReport> quality_reports;
  std::vector<CallHandle> quality_queue;
};

}  // namespace tovrek::ua
