#pragma once
// Why a message was refused by the parser or the stream framer. Offsets count
// from the first byte of the message.
#include <cstdint>
#include <string>

namespace tovrek::core {

struct ParseError {
  enum class Kind : uint8_t {
    Empty,
    BadStartLine,
    BadHeaderLine,
    UnterminatedHeaders,
    BodyTruncated,
    ConflictingContentLength,
    HeaderValueTooLong,
    TooManyHeaders,
    MessageTooLarge,
    MissingContentLength,
  };

  Kind kind = Kind::Empty;
  uint32_t at = 0;         // BadStartLine, BadHeaderLine; the field's line for HeaderValueTooLong
  uint32_t declared = 0;   // BodyTruncated
  uint32_t available = 0;  // BodyTruncated
  uint32_t first = 0;      // ConflictingContentLength
  uint32_t second = 0;     // ConflictingContentLength
  uint32_t limit = 0;      // HeaderValueTooLong, TooManyHeaders, MessageTooLarge

  static ParseError empty() { return {}; }
  static ParseError bad_start_line(uint32_t at) { return {.kind = Kind::BadStartLine, .at = at}; }
  static ParseError bad_header_line(uint32_t at) { return {.kind = Kind::BadHeaderLine, .at = at}; }
  static ParseError unterminated_headers() { return {.kind = Kind::UnterminatedHeaders}; }
  static ParseError body_truncated(uint32_t declared, uint32_t available) {
    return {.kind = Kind::BodyTruncated, .declared = declared, .available = available};
  }
  static ParseError conflicting_content_length(uint32_t first, uint32_t second) {
    return {.kind = Kind::ConflictingContentLength, .first = first, .second = second};
  }
  static ParseError header_value_too_long(uint32_t name_at, uint32_t limit) {
    return {.kind = Kind::HeaderValueTooLong, .at = name_at, .limit = limit};
  }
  static ParseError too_many_headers(uint16_t limit) { return {.kind = Kind::TooManyHeaders, .limit = limit}; }
  static ParseError message_too_large(uint32_t limit) { return {.kind = Kind::MessageTooLarge, .limit = limit}; }
  static ParseError missing_content_length() { return {.kind = Kind::MissingContentLength}; }

  bool operator==(const ParseError&) const = default;
};

std::string to_string(const ParseError& error);

}  // namespace tovrek::core
