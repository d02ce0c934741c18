#pragma once
// PUBLISH of event state (RFC 3903) as the host sees it: the requests, the
// outcomes its events report and why an operation was refused.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/status_code.hpp"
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
