#pragma once
// PUBLISH of event state (RFC 3903) and end-of-call quality reports, as the
// agent's tables hold them and as their events report them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"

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

struct PublicationRecord {
  AccountId account = 0;
  std::optional<Instant> refresh_at;
  std::optional<Instant> expires_at;
  std::optional<core::TransactionId> in_flight;
  std::optional<core::TransactionId> held_retry;
  std::optional<core::StatusCode> pending_failure;
};

// An end-of-call quality report on its way to the collector.
struct QualityReport {
  AccountId account = 0;
  Document report;
  std::optional<core::TransactionId> in_flight;
};

// Why a publication operation was refused: nothing is published, or the
// request could not be sent.
struct PublishError {
  enum class Kind : uint8_t { NothingPublished, Send };
  Kind kind = Kind::NothingPublished;
  core::SendError send;  // Send only
};

// "nothing is published", else the send error's text.
std::string to_string(const PublishError& error);

}  // namespace tovrek::ua
