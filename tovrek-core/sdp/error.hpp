#pragma once
// The one error type of session descriptions: reading, answering and
// negotiating all answer an SdpError whose text names the line or stream at fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrek::core::sdp {

enum class SdpErrorKind : uint8_t {
  NotUtf8,
  Empty,
  BadLine,
  UnknownType,
  OutOfOrder,
  UnsupportedVersion,
  Missing,
  BadNumber,
  Incomplete,
  StreamCount,
  NoCommonFormat,
  BodyTooLarge,
  LineTooLong,
  TooManyStreams,
  TooManyAttributes,
  TooManyAttributesInSection,
  TooManyFormats,
  NoSuchStream,
  StreamMismatch,
  NoAddress,
  NoCodec,
  CryptoNotOffered,
  CryptoMissing,
  CryptoKeyReused,
};

// Line numbers count every line of a body from 1, empty ones included; stream
// numbers are positions among the m= sections, counted from 0. Only the fields
// a kind names are meaningful; the others stay zero.
struct SdpError {
  SdpErrorKind kind = SdpErrorKind::Empty;
  size_t line = 0;
  char letter = 0;            // UnknownType, OutOfOrder
  std::string_view missing;   // Missing: "o=", "s=", "v=" or "t="
  size_t stream = 0;
  size_t offered = 0, answered = 0;  // StreamCount
  size_t local = 0, remote = 0;      // StreamMismatch
  uint32_t limit = 0;

  static SdpError of(SdpErrorKind kind) {
    SdpError e;
    e.kind = kind;
    return e;
  }
  static SdpError at_line(SdpErrorKind kind, size_t line) {
    SdpError e = of(kind);
    e.line = line;
    return e;
  }
  static SdpError letter_at(SdpErrorKind kind, char letter, size_t line) {
    SdpError e = at_line(kind, line);
    e.letter = letter;
    return e;
  }
  static SdpError missing_line(std::string_view type) {
    SdpError e = of(SdpErrorKind::Missing);
    e.missing = type;
    return e;
  }
  static SdpError in_stream(SdpErrorKind kind, size_t stream) {
    SdpError e = of(kind);
    e.stream = stream;
    return e;
  }
  static SdpError over_limit(SdpErrorKind kind, uint32_t limit, size_t line = 0) {
    SdpError e = at_line(kind, line);
    e.limit = limit;
    return e;
  }
  static SdpError stream_count(size_t offered, size_t answered) {
    SdpError e = of(SdpErrorKind::StreamCount);
    e.offered = offered;
    e.answered = answered;
    return e;
  }
  static SdpError stream_mismatch(size_t local, size_t remote) {
    SdpError e = of(SdpErrorKind::StreamMismatch);
    e.local = local;
    e.remote = remote;
    return e;
  }

  bool operator==(const SdpError&) const = default;
};

std::string to_string(const SdpError& e);

}  // namespace tovrek::core::sdp
