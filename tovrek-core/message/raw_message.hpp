#pragma once
// A SIP message as received or written: its bytes, kept once, plus an index
// of where each header field's name and value lie, where the body lies and
// what the start line says. Typed values are read from the index on demand.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/limits.hpp"
#include "tovrek-core/message/parse_error.hpp"
#include "tovrek-core/message/header_access.hpp"
#include "tovrek-core/message/spans.hpp"
#include "tovrek-core/message/status_code.hpp"

namespace tovrek::core {

// Reading the parts of a message by their spans; shared by the owning
// message and the borrowed view. Spans outside the bytes read as empty.
template <class Derived>
class MessageAccess {
 public:
  std::string_view text(TextSpan span) const {
    ByteSpan b = self().bytes();
    if (span.start >= span.end || span.start >= b.size()) return {};
    size_t end = span.end < b.size() ? span.end : b.size();
    return as_text(b.subspan(span.start, end - span.start));
  }
  size_t header_count() const { return self().headers().size(); }
  std::string_view header_name(size_t i) const { return text(self().headers()[i].name()); }
  std::string_view header_value(size_t i) const { return text(self().headers()[i].value()); }
  std::string_view body_text() const { return text(self().body()); }
  ByteSpan body_bytes() const { return as_bytes(body_text()); }
  // The request line's method and Request-URI as written; empty for a response.
  std::string_view method_text() const {
    auto* r = self().kind().request();
    return r ? text(r->method) : std::string_view{};
  }
  std::string_view request_uri_text() const {
    auto* r = self().kind().request();
    return r ? text(r->uri) : std::string_view{};
  }
  std::optional<StatusCode> status() const {
    auto* r = self().kind().response();
    return r ? std::optional(r->status) : std::nullopt;
  }
  std::string_view reason_text() const {
    auto* r = self().kind().response();
    return r ? text(r->reason) : std::string_view{};
  }


  // Header fields (see header_access.hpp).
  FieldCursor find(const HeaderName& name) const { return {self().bytes(), self().headers(), name}; }
  std::optional<std::string_view> header(const HeaderName& name) const { return access::header(self().view(), name); }
  size_t count(const HeaderName& name) const { return access::count(self().view(), name); }
  FieldValues field_values(const HeaderName& name) const { return FieldValues(find(name)); }
  HeaderValues header_values(const HeaderName& name) const { return HeaderValues(find(name)); }
  // By a name given as text; empty when the text is not a token.
  std::vector<std::string_view> values_of(std::string_view name) const { return access::values_of(self().view(), name); }
  std::optional<std::string_view> first_value_of(std::string_view name) const {
    auto v = values_of(name);
    return v.empty() ? std::nullopt : std::optional(v.front());
  }
  bool list_contains(const HeaderName& name, std::string_view token) const {
    return access::list_contains(self().view(), name, token);
  }
  Result<std::string_view, HeaderError> call_id() const { return access::call_id(self().view()); }
  Result<CSeq, HeaderError> cseq() const { return access::cseq(self().view()); }
  Result<NameAddr, HeaderError> from_header() const { return access::from_header(self().view()); }
  Result<NameAddr, HeaderError> to_header() const { return access::to_header(self().view()); }
  Result<MediaType, HeaderError> content_type() const { return access::content_type(self().view()); }
  Result<EventHeader, HeaderError> event() const { return access::event(self().view()); }
  Result<SubscriptionStateHeader, HeaderError> subscription_state() const {
    return access::subscription_state(self().view());
  }
  Result<DateValue, HeaderError> date() const { return access::date(self().view()); }
  Result<uint32_t, HeaderError> rseq() const { return access::rseq(self().view()); }
  Result<RAck, HeaderError> rack() const { return access::rack(self().view()); }
  Result<Decimal, HeaderError> expires() const { return access::expires(self().view()); }
  Result<Decimal, HeaderError> max_forwards() const { return access::max_forwards(self().view()); }
  Result<Decimal, HeaderError> content_length() const { return access::content_length(self().view()); }
  // The method a transaction is matched by (ACK as INVITE; a response's CSeq method).
  Result<Method, HeaderError> method() const { return access::method(self().view()); }
  // A request's own method (ACK stays ACK); none for a response.
  std::optional<Method> request_method() const { return access::request_method(self().view()); }
  MessageKindOf kind_of() const { return access::kind_of(self().view()); }
  // A request's URI; none for a response.
  Result<std::optional<Uri>, UriError> request_uri() const { return access::request_uri(self().view()); }
  Result<Contacts, HeaderError> contacts() const { return access::contacts(self().view()); }
  // The first element of the first Via field, when it reads.
  std::optional<Via> top_via() const { return access::top_via(self().view()); }
  // The fields the stack relies on, read once; the first failure names its field.
  Result<void, FieldError> check_request() const { return access::check_request(self().view()); }
 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A parsed message over the caller's buffer and index array; valid while both are.
class RawMessageView : public MessageAccess<RawMessageView> {
 public:
  RawMessageView(ByteSpan bytes, std::span<const HeaderSpan> headers, TextSpan body, MessageKind kind)
      : bytes_(bytes), headers_(headers), body_(body), kind_(kind) {}

  ByteSpan bytes() const { return bytes_; }
  std::span<const HeaderSpan> headers() const { return headers_; }
  TextSpan body() const { return body_; }
  const MessageKind& kind() const { return kind_; }
  RawMessageView view() const { return *this; }

 private:
  ByteSpan bytes_;
  std::span<const HeaderSpan> headers_;
  TextSpan body_;
  MessageKind kind_;
};

class StreamFramer;
struct FrameOutcome;

class RawMessage : public MessageAccess<RawMessage> {
 public:
  // Parses one whole message. `index` is cleared and filled; `strict` asks
  // CRLF on every line (otherwise a bare LF also ends one).
  static Result<RawMessageView, ParseError> parse(ByteSpan bytes, std::vector<HeaderSpan>& index, bool strict,
                                                  const MessageLimits& limits);
  static Result<RawMessageView, ParseError> parse_default(ByteSpan bytes, std::vector<HeaderSpan>& index,
                                                          bool strict) {
    return parse(bytes, index, strict, MessageLimits::defaults());
  }
  // Keeps a view: copies its bytes up to the body end and its index.
  static RawMessage to_shared(const RawMessageView& view);
  // Takes a message this end has just written and re-reads it strictly.
  static Result<RawMessage, BuildError> from_bytes(Bytes bytes);
  // What an error response to a refused request needs: the request line and
  // its Via, From, To, Call-ID and CSeq fields; none when even that fails.
  static std::optional<RawMessageView> parse_for_reply(ByteSpan head, std::vector<HeaderSpan>& index,
                                                       uint16_t field_limit);
  // Takes the next message out of a stream connection's bytes (see framer.hpp).
  static Result<FrameOutcome, ParseError> frame(StreamFramer& framer, bool strict);

  ByteSpan bytes() const { return *bytes_; }
  // The bytes themselves, shared: queueing and retransmitting a message
  // copies none of them.
  const std::shared_ptr<const Bytes>& shared_bytes() const { return bytes_; }
  std::span<const HeaderSpan> headers() const { return *headers_; }
  TextSpan body() const { return body_; }
  const MessageKind& kind() const { return kind_; }
  RawMessageView view() const { return {bytes(), headers(), body_, kind_}; }

  // The message rewritten with compact names and tight lists, without the
  // fields named in `drop`, read back as a new message.
  Result<RawMessage, BuildError> compact(std::span<const HeaderName> drop) const;

 private:
  RawMessage(std::shared_ptr<const Bytes> bytes, std::shared_ptr<const std::vector<HeaderSpan>> headers, TextSpan body,
             MessageKind kind)
      : bytes_(std::move(bytes)), headers_(std::move(headers)), body_(body), kind_(kind) {}

  std::shared_ptr<const Bytes> bytes_;
  std::shared_ptr<const std::vector<HeaderSpan>> headers_;
  TextSpan body_;
  MessageKind kind_;
};

// RawMessage { kind: Request(Invite), headers: 7, body: 120 }: shows nothing of
// the fields' values or the body.
std::string debug_string(const RawMessage& message);
std::string debug_string(const RawMessageView& message);

// Whether `request` is a request of the method `tag`.
inline bool is_method(const RawMessage& request, Method::Tag tag) {
  auto m = request.request_method();
  return m && *m == tag;
}

}  // namespace tovrek::core
