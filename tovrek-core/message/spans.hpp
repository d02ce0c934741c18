#pragma once
// Where the parts of a message lie in its bytes.
#include <cstdint>
#include <variant>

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

}  // namespace tovrek::core
