#include "tovrek-core/message/error_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const ParseError& e) {
  using K = ParseError::Kind;
  switch (e.kind) {
    case K::Empty:
      f.raw("Empty");
      return;
    case K::BadStartLine:
      f.record("BadStartLine").field("at", e.at);
      return;
    case K::BadHeaderLine:
      f.record("BadHeaderLine").field("at", e.at);
      return;
    case K::UnterminatedHeaders:
      f.raw("UnterminatedHeaders");
      return;
    case K::BodyTruncated:
      f.record("BodyTruncated").field("declared", e.declared).field("available", e.available);
      return;
    case K::ConflictingContentLength:
      f.record("ConflictingContentLength").field("first", e.first).field("second", e.second);
      return;
    case K::HeaderValueTooLong:
      f.record("HeaderValueTooLong").field("name_at", e.at).field("limit", e.limit);
      return;
    case K::TooManyHeaders:
      f.record("TooManyHeaders").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::MessageTooLarge:
      f.record("MessageTooLarge").field("limit", e.limit);
      return;
    case K::MissingContentLength:
      f.raw("MissingContentLength");
      return;
  }
}

void write_text_form(TextForm& f, const HeaderError& e) {
  if (e.kind == HeaderError::Kind::Malformed) {
    f.wrap("Malformed", e.reason);
    return;
  }
  write_variant_name(
      f, e.kind, std::array<std::string_view, 5>{"Missing", "Malformed", "UnexpectedRepeat", "OutOfRange", "NotUtf8"});
}

void write_text_form(TextForm& f, const BuildError& e) {
  using K = BuildError::Kind;
  switch (e.kind) {
    case K::MissingField:
      f.wrap("MissingField", e.text);
      return;
    case K::IllegalValue:
      f.wrap("IllegalValue", e.text);
      return;
    case K::OwnedField:
      f.wrap("OwnedField", e.text);
      return;
    case K::NotWellFormed:
      f.wrap("NotWellFormed", e.parse_error);
      return;
  }
}

void write_text_form(TextForm& f, UriError e) {
  write_variant_name(f, e,
                     std::array<std::string_view, 9>{"BadScheme", "NoHost", "BadHost", "BadPort", "UnclosedIpv6",
                                                     "NotUtf8", "NotSip", "TooLong", "IllegalByte"});
}

void write_text_form(TextForm& f, const MultipartError& e) {
  using K = MultipartError::Kind;
  static constexpr std::array<std::string_view, 14> kVariants = {
      "NotMultipart", "NoBoundary",    "BadBoundary",     "NoFirstBoundary",    "Unterminated",
      "NoParts",      "BadPartHeader", "DuplicateHeader", "TooManyHeaders",     "TooManyParts",
      "TooDeep",      "TooLarge",      "IllegalValue",    "NoBoundaryAvailable"};
  auto name = kVariants[static_cast<size_t>(e.kind)];
  switch (e.kind) {
    case K::BadPartHeader:
    case K::DuplicateHeader:
    case K::IllegalValue:
      f.wrap(name, e.detail);
      return;
    case K::TooManyHeaders:
    case K::TooManyParts:
    case K::TooDeep:
    case K::TooLarge:
      f.record(name).field("limit", uint64_t{e.limit});
      return;
    default:
      f.raw(name);
  }
}

}  // namespace tovrek::core
