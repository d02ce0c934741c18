#pragma once
// PUBLISH of event state (RFC 3903) and end-of-call quality reports, as the
// agent's tables hold them and as their events report them.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/call/identity.hpp"
#include "tovrek-ua/presence/pidf.hpp"

namespace tovrek::ua {

enum class PublishKind : uint8_t { Initial, Refresh, Modify, Remove };
enum class PublishFailure : uint8_t { BadEvent, IntervalTooBrief, NoEntityTag, Refused, Unreachable };

struct Document {
  std::string content_type;
  Bytes body;
};

struct PublishRequest {
  PublishKind kind = PublishKind::Initial;
  std::string event;
  Duration expires;
  std::optional<std::string> if_match;
  std::optional<Document> body;
};

namespace publication_event {
struct Published {
  std::string etag;
  Duration expires;
  Duration refresh_in;
};
struct Removed {};
struct Expired {};
struct Challenged {
  PublishRequest request;
  core::StatusCode status;
};
struct Failed {
  PublishFailure reason = PublishFailure::Refused;
  std::optional<core::StatusCode> status;
};
}  // namespace publication_event

using PublicationEvent = std::variant<publication_event::Published, publication_event::Removed,
                                      publication_event::Expired, publication_event::Challenged,
                                      publication_event::Failed>;

// A change asked for while a PUBLISH is outstanding: a new document, or
// none for removal.
using PublicationChange = std::optional<Document>;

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

// Why a publication operation was refused: nothing is published, the
// request could not be sent, or the document could not be written.
struct PublishError {
  enum class Kind : uint8_t { NothingPublished, Send, Unwritable };
  Kind kind = Kind::NothingPublished;
  core::SendError send;     // Send only
  PresenceError presence{};  // Unwritable only
};

// "nothing is published", the send error's text, or the presence error's.
std::string to_string(const PublishError& error);

}  // namespace tovrek::ua
