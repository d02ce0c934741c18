#include "tovrek-core/sdp/sdp_text.hpp"

namespace tovrek::core::sdp {

void write_text_form(TextForm& f, const SdpError& e) {
  using K = SdpErrorKind;
  switch (e.kind) {
    case K::NotUtf8:
      f.raw("NotUtf8");
      return;
    case K::Empty:
      f.raw("Empty");
      return;
    case K::BadLine:
      f.record("BadLine").field("line", e.line);
      return;
    case K::UnknownType:
      f.record("UnknownType").field("line", e.line).field("kind", e.letter);
      return;
    case K::OutOfOrder:
      f.record("OutOfOrder").field("line", e.line).field("kind", e.letter);
      return;
    case K::UnsupportedVersion:
      f.raw("UnsupportedVersion");
      return;
    case K::Missing:
      f.wrap("Missing", e.missing);
      return;
    case K::BadNumber:
      f.record("BadNumber").field("line", e.line);
      return;
    case K::Incomplete:
      f.record("Incomplete").field("line", e.line);
      return;
    case K::StreamCount:
      f.record("StreamCount").field("offered", e.offered).field("answered", e.answered);
      return;
    case K::NoCommonFormat:
      f.record("NoCommonFormat").field("stream", e.stream);
      return;
    case K::BodyTooLarge:
      f.record("BodyTooLarge").field("limit", e.limit);
      return;
    case K::LineTooLong:
      f.record("LineTooLong").field("line", e.line).field("limit", e.limit);
      return;
    case K::TooManyStreams:
      f.record("TooManyStreams").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::TooManyAttributes:
      f.record("TooManyAttributes").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::TooManyAttributesInSection:
      f.record("TooManyAttributesInSection").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::TooManyFormats:
      f.record("TooManyFormats").field("limit", static_cast<uint16_t>(e.limit));
      return;
    case K::NoSuchStream:
      f.record("NoSuchStream").field("stream", e.stream);
      return;
    case K::StreamMismatch:
      f.record("StreamMismatch").field("local", e.local).field("remote", e.remote);
      return;
    case K::NoAddress:
      f.record("NoAddress").field("stream", e.stream);
      return;
    case K::NoCodec:
      f.record("NoCodec").field("stream", e.stream);
      return;
    case K::CryptoNotOffered:
      f.record("CryptoNotOffered").field("stream", e.stream);
      return;
    case K::CryptoMissing:
      f.record("CryptoMissing").field("stream", e.stream);
      return;
    case K::CryptoKeyReused:
      f.record("CryptoKeyReused").field("stream", e.stream);
      return;
  }
}

void write_text_form(TextForm& f, Direction direction) {
  write_variant_name(f, direction, std::array<std::string_view, 4>{"SendRecv", "SendOnly", "RecvOnly", "Inactive"});
}

}  // namespace tovrek::core::sdp

namespace tovrek::core {

void write_text_form(TextForm& f, SrtpSuite suite) {
  write_variant_name(f, suite,
                     std::array<std::string_view, 7>{"AesCm80", "AesCm32", "AesF8", "Aes256Cm80", "Aes256Cm32",
                                                     "AeadAes128Gcm", "AeadAes256Gcm"});
}

}  // namespace tovrek::core
