#include "tovrek-core/message/parse_error.hpp"

#include <fmt/format.h>

namespace tovrek::core {

std::string to_string(const ParseError& e) {
  using K = ParseError::Kind;
  switch (e.kind) {
    case K::Empty: return "empty message";
    case K::BadStartLine: return fmt::format("malformed start line at {}", e.at);
    case K::BadHeaderLine: return fmt::format("malformed header line at {}", e.at);
    case K::UnterminatedHeaders: return "headers are not terminated by an empty line";
    case K::BodyTruncated: return fmt::format("Content-Length says {}, {} available", e.declared, e.available);
    case K::ConflictingContentLength: return fmt::format("Content-Length given as both {} and {}", e.first, e.second);
    case K::HeaderValueTooLong: return fmt::format("header value at {} exceeds {} bytes", e.at, e.limit);
    case K::TooManyHeaders: return fmt::format("more than {} headers", e.limit);
    case K::MessageTooLarge: return fmt::format("message exceeds {} bytes", e.limit);
    case K::MissingContentLength: return "no Content-Length on a stream transport";
  }
  return "empty message";
}

}  // namespace tovrek::core
