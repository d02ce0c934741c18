#pragma once
// A name-addr or addr-spec (From, To, Contact, Route, Record-Route, Refer-To):
// an optional display name, the URI, and the field's parameters.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/uri.hpp"

namespace tovrek::core {

class HeaderValues;

class NameAddr {
 public:
  static Result<NameAddr, HeaderError> parse(std::string_view value);
  // The next element of a field list, read by `parse`, or the end.
  static std::optional<Result<NameAddr, HeaderError>> parse_next(HeaderValues& values);

  // The display name as written (still quoted and folded), or none.
  std::optional<std::string_view> raw_display_name() const { return display_; }
  // The display name unfolded and unquoted, or none.
  std::optional<std::string> display_name() const;
  const Uri& uri() const { return uri_; }
  std::string_view addr_spec() const { return addr_spec_; }
  bool bracketed() const { return bracketed_; }
  std::string_view value() const { return value_; }
  // The parameter text after the address (after its ";"), empty without one.
  std::string_view params_text() const { return params_; }

  // None, empty when the parameter has no value, else its unquoted value.
  std::optional<CowText> tag() const { return Params::find(params_, "tag"); }
  // The "q" parameter in thousandths (0 to 1000).
  std::optional<Result<uint16_t, HeaderError>> qvalue() const;
  std::optional<Result<Decimal, HeaderError>> expires() const;

 private:
  std::optional<std::string_view> display_;
  Uri uri_;
  std::string_view addr_spec_;
  bool bracketed_ = false;
  std::string_view value_;
  std::string_view params_;

  explicit NameAddr(Uri uri) : uri_(std::move(uri)) {}
};

// From and To: a tag parameter, when present, is a non-empty token.
Result<void, HeaderError> check_tag(const NameAddr& address);

// A Route or Record-Route element: a name-addr in angle brackets.
Result<NameAddr, HeaderError> parse_route_entry(std::string_view element);

// The URIs of one Route or Record-Route field value, element by element.
class RouteUris {
 public:
  explicit RouteUris(std::string_view value) : list_(value) {}
  std::optional<Result<Uri, HeaderError>> next();

 private:
  ListSplitter list_;
};

}  // namespace tovrek::core
