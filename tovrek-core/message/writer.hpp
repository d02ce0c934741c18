#pragma once
// Writing requests and responses in the one form this stack sends: full
// names, "Name: value" CRLF, no folding, the owned fields first in a fixed
// order, Content-Length always. Every written message is read back by the
// parser before it is returned.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"

namespace tovrek::core {

struct CSeqValue {
  uint32_t number = 0;
  Method method = Method::Tag::Invite;
};

// A text with the local tag appended as ";tag=".
struct TaggedText {
  CowText text;
  std::string tag;
};

using EntryValue = std::variant<CowText, uint32_t, CSeqValue, TaggedText, Method>;

struct HeaderEntry {
  HeaderName name;
  EntryValue value;

  // A borrowed text: it must outlive the write.
  static HeaderEntry borrowed(HeaderName name, std::string_view text) { return {std::move(name), CowText(text)}; }
  static HeaderEntry owned(HeaderName name, std::string text) { return {std::move(name), CowText(std::move(text))}; }
};

struct OutgoingRequest {
  Method method = Method::Tag::Invite;
  std::string request_uri;
  std::vector<HeaderEntry> entries;
  std::optional<std::string> content_type;
  Bytes body;

  void max_forwards(uint32_t hops) { entries.push_back({KnownName::MaxForwards, hops}); }
};

struct OutgoingResponse {
  StatusCode status;
  std::optional<std::string> reason;
  std::vector<HeaderEntry> entries;
  std::optional<std::string> content_type;
  Bytes body;
};

Result<RawMessage, BuildError> write_request(OutgoingRequest request);

// The request's Via fields, then its first From, To, Call-ID and CSeq, as
// texts borrowed from `request` (which must outlive the response's writing).
OutgoingResponse build_response_headers(const RawMessage& request, StatusCode status);
// Gives the To entries the local tag unless one of them already has a tag.
void add_to_tag(OutgoingResponse& response, std::string_view tag);
// Appends the request's Record-Route fields, in order.
void copy_record_route(OutgoingResponse& response, const RawMessage& request);
Result<RawMessage, BuildError> build_response(const RawMessage& request, const ResponseTemplate& tmpl,
                                              std::string_view local_tag);
Result<RawMessage, BuildError> write_response(OutgoingResponse response);
// The status line, the fields and the body; only a Via is required.
Result<RawMessage, BuildError> write_status_and_headers(OutgoingResponse response);

// The tag of the request's single readable To, or the empty text.
std::string request_to_tag(const RawMessage& request);

// Appends a field value with folds made one space; any other CR or LF is refused.
Result<void, BuildError> write_field_text(std::string& out, std::string_view text);

}  // namespace tovrek::core
