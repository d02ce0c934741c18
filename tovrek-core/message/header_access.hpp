#pragma once
// Reading header fields out of a message's index on demand: finding fields by
// name, single-field readers, list elements, and the typed readers. The
// members of MessageAccess forward here.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/date.hpp"
#include "tovrek-core/header/cseq.hpp"
#include "tovrek-core/header/event.hpp"
#include "tovrek-core/header/media_type.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/header/via.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/spans.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {


class RawMessageView;

struct FoundField {
  std::string_view name;   // as written
  std::string_view value;  // the value span, not unfolded
};

// The fields of one name, in message order.
class FieldCursor {
 public:
  FieldCursor(ByteSpan bytes, std::span<const HeaderSpan> headers, HeaderName name)
      : bytes_(bytes), headers_(headers), name_(std::move(name)) {}
  std::optional<FoundField> next();

 private:
  ByteSpan bytes_;
  std::span<const HeaderSpan> headers_;
  HeaderName name_;
  size_t pos_ = 0;
};

// The whole value texts of every field of one name.
class FieldValues {
 public:
  explicit FieldValues(FieldCursor cursor) : cursor_(std::move(cursor)) {}
  std::optional<std::string_view> next() {
    auto f = cursor_.next();
    return f ? std::optional(f->value) : std::nullopt;
  }

 private:
  FieldCursor cursor_;
};

// The comma-separated elements of every field of one name, field after field.
class HeaderValues {
 public:
  explicit HeaderValues(FieldCursor cursor) : cursor_(std::move(cursor)) {}
  // Every element, empty ones included.
  std::optional<std::string_view> next();
  // Skips elements that are empty or only whitespace.
  std::optional<std::string_view> next_trimmed();

 private:
  FieldCursor cursor_;
  std::optional<ListSplitter> list_;
};

// Contact: the wildcard, or the elements to read one by one.
struct Contacts {
  bool wildcard = false;
  std::optional<HeaderValues> elements;  // absent for the wildcard
  // The next element read as a name-addr, or the end.
  std::optional<Result<NameAddr, HeaderError>> next() {
    if (!elements) return std::nullopt;
    return NameAddr::parse_next(*elements);
  }
};

using MessageKindOf = std::variant<Method, StatusCode>;

// A request refused at the door: the field at fault and why.
struct FieldError {
  std::string_view field;  // "Request-URI", "Via", "Call-ID", ...
  HeaderError error;
  bool operator==(const FieldError&) const = default;
};

// "Via: malformed header field: Via has no sent-by".
std::string to_string(const FieldError& error);

namespace access {

std::optional<std::string_view> header(const RawMessageView& m, const HeaderName& name);
size_t count(const RawMessageView& m, const HeaderName& name);
std::vector<std::string_view> values_of(const RawMessageView& m, std::string_view name);
bool list_contains(const RawMessageView& m, const HeaderName& name, std::string_view token);
// The one field of a name: Missing or UnexpectedRepeat otherwise.
Result<std::string_view, HeaderError> single(const RawMessageView& m, const HeaderName& name);

Result<std::string_view, HeaderError> call_id(const RawMessageView& m);
Result<CSeq, HeaderError> cseq(const RawMessageView& m);
Result<NameAddr, HeaderError> from_header(const RawMessageView& m);
Result<NameAddr, HeaderError> to_header(const RawMessageView& m);
Result<MediaType, HeaderError> content_type(const RawMessageView& m);
Result<EventHeader, HeaderError> event(const RawMessageView& m);
Result<SubscriptionStateHeader, HeaderError> subscription_state(const RawMessageView& m);
Result<DateValue, HeaderError> date(const RawMessageView& m);
Result<uint32_t, HeaderError> rseq(const RawMessageView& m);
Result<Decimal, HeaderError> expires(const RawMessageView& m);
Result<Decimal, HeaderError> max_forwards(const RawMessageView& m);
Result<Decimal, HeaderError> content_length(const RawMessageView& m);
Result<RAck, HeaderError> rack(const RawMessageView& m);

Result<Method, HeaderError> method(const RawMessageView& m);
std::optional<Method> request_method(const RawMessageView& m);
MessageKindOf kind_of(const RawMessageView& m);
Result<std::optional<Uri>, UriError> request_uri(const RawMessageView& m);
Result<Contacts, HeaderError> contacts(const RawMessageView& m);
std::optional<Via> top_via(const RawMessageView& m);
Result<void, FieldError> check_request(const RawMessageView& m);

}  // namespace access
}  // namespace tovrek::core
