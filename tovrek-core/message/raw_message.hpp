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
#include "tovrek-core/message/status_code.hpp"

namespace tovrek::core {

// Offsets into a message's bytes; the end is not included.
struct TextSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t size() const { return end > start ? end - start : 0; }
  bool operator==(const TextSpan&) const = default;
};

struct HeaderSpan {
  uint32_t name_start = 0;
  uint32_t name_end = 0;
  uint32_t value_start = 0;
  uint32_t value_end = 0;
  TextSpan name() const { return {name_start, name_end}; }
  TextSpan value() const { return {value_start, value_end}; }
  bool operator==(const HeaderSpan&) const = default;
};

struct MessageKind {
  struct Request {
    TextSpan method;
    TextSpan uri;
    bool operator==(const Request&) const = default;
  };
  struct Response {
    StatusCode status;
    TextSpan reason;
    bool operator==(const Response&) const = default;
  };

  std::variant<Request, Response> value;

  bool is_request() const { return std::holds_alternative<Request>(value); }
  const Request* request() const { return std::get_if<Request>(&value); }
  const Response* response() const { return std::get_if<Response>(&value); }
  bool operator==(const MessageKind&) const = default;
};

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
  std::span<const HeaderSpan> headers() const { return *headers_; }
  TextSpan body() const { return body_; }
  const MessageKind& kind() const { return kind_; }
  RawMessageView view() const { return {bytes(), headers(), body_, kind_}; }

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

}  // namespace tovrek::core
