#include "tovrek-core/message/error_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const ParseError& e) {
  using K = ParseError::Kind;
  switch (e.kind) {
    case K::Empty: f.raw("Empty"); return;
    case K::BadStartLine: f.record("BadStartLine").field("at", e.at); return;
    case K::BadHeaderLine: f.record("BadHeaderLine").field("at", e.at); return;
    case K::UnterminatedHeaders: f.raw("UnterminatedHeaders"); return;
    case K::BodyTruncated: f.record("BodyTruncated").field("declared", e.declared).field("available", e.available); return;
    case K::ConflictingContentLength:
      f.record("ConflictingContentLength").field("first", e.first).field("second", e.second);
      return;
    case K::HeaderValueTooLong: f.record("HeaderValueTooLong").field("name_at", e.at).field("limit", e.limit); return;
    case K::TooManyHeaders: f.record("TooManyHeaders").field("limit", static_cast<uint16_t>(e.limit)); return;
    case K::MessageTooLarge: f.record("MessageTooLarge").field("limit", e.limit); return;
    case K::MissingContentLength: f.raw("MissingContentLength"); return;
  }
}

void write_text_form(TextForm& f, const HeaderError& e) {
  if (e.kind == HeaderError::Kind::Malformed) {
    f.wrap("Malformed", e.reason);
    return;
  }
  write_variant_name(f, e.kind, std::array<std::string_view, 5>{"Missing", "Malformed", "UnexpectedRepeat",
                                                                "OutOfRange", "NotUtf8"});
}

void write_text_form(TextForm& f, const BuildError& e) {
  using K = BuildError::Kind;
  switch (e.kind) {
    case K::MissingField: f.wrap("MissingField", e.text); return;
    case K::IllegalValue: f.wrap("IllegalValue", e.text); return;
    case K::OwnedField: f.wrap("OwnedField", e.text); return;
    case K::NotWellFormed: f.wrap("NotWellFormed", e.parse_error); return;
  }
}

void write_text_form(TextForm& f, UriError e) {
  write_variant_name(f, e, std::array<std::string_view, 9>{"BadScheme", "NoHost", "BadHost", "BadPort", "UnclosedIpv6",
                                                           "NotUtf8", "NotSip", "TooLong", "IllegalByte"});
}

void write_text_form(TextForm& f, const MultipartError& e) {
  using K = MultipartError::Kind;
  static constexpr std::array<std::string_view, 14> kVariants = {
      "NotMultipart",   "NoBoundary",   "BadBoundary", "NoFirstBoundary", "Unterminated",
      "NoParts",        "BadPartHeader", "DuplicateHeader", "TooManyHeaders", "TooManyParts",
      "TooDeep",        "TooLarge",     "IllegalValue", "NoBoundaryAvailable"};
  auto name = kVariants[static_cast<size_t>(e.kind)];
  switch (e.kind) {
    case K::BadPartHeader:
    case K::DuplicateHeader:
    case K::IllegalValue: f.wrap(name, e.detail); return;
    case K::TooManyHeaders:
    case K::TooManyParts:
    case K::TooDeep:
    case K::TooLarge: f.record(name).field("limit", uint64_t{e.limit}); return;
    default: f.raw(name);
  }
}

namespace sdp {

void write_text_form(TextForm& f, const SdpError& e) {
  using K = SdpErrorKind;
  switch (e.kind) {
    case K::NotUtf8: f.raw("NotUtf8"); return;
    case K::Empty: f.raw("Empty"); return;
    case K::BadLine: f.record("BadLine").field("line", e.line); return;
    case K::UnknownType: f.record("UnknownType").field("line", e.line).field("kind", e.letter); return;
    case K::OutOfOrder: f.record("OutOfOrder").field("line", e.line).field("kind", e.letter); return;
    case K::UnsupportedVersion: f.raw("UnsupportedVersion"); return;
    case K::Missing: f.wrap("Missing", e.missing); return;
    case K::BadNumber: f.record("BadNumber").field("line", e.line); return;
    case K::Incomplete: f.record("Incomplete").field("line", e.line); return;
    case K::StreamCount: f.record("StreamCount").field("offered", e.offered).field("answered", e.answered); return;
    case K::NoCommonFormat: f.record("NoCommonFormat").field("stream", e.stream); return;
    case K::BodyTooLarge: f.record("BodyTooLarge").field("limit", e.limit); return;
    case K::LineTooLong: f.record("LineTooLong").field("line", e.line).field("limit", e.limit); return;
    case K::TooManyStreams: f.record("TooManyStreams").field("limit", static_cast<uint16_t>(e.limit)); return;
    case K::TooManyAttributes: f.record("TooManyAttributes").field("limit", static_cast<uint16_t>(e.limit)); return;
    case K::TooManyAttributesInSection:
      f.record("TooManyAttributesInSection").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::TooManyFormats: f.record("TooManyFormats").field("limit", static_cast<uint16_t>(e.limit)); return;
    case K::NoSuchStream: f.record("NoSuchStream").field("stream", e.stream); return;
    case K::StreamMismatch: f.record("StreamMismatch").field("local", e.local).field("remote", e.remote); return;
    case K::NoAddress: f.record("NoAddress").field("stream", e.stream); return;
    case K::NoCodec: f.record("NoCodec").field("stream", e.stream); return;
    case K::CryptoNotOffered: f.record("CryptoNotOffered").field("stream", e.stream); return;
    case K::CryptoMissing: f.record("CryptoMissing").field("stream", e.stream); return;
    case K::CryptoKeyReused: f.record("CryptoKeyReused").field("stream", e.stream); return;
  }
}

}  // namespace sdp
}  // namespace tovrek::core
