#include "tovrek-core/sdp/error.hpp"

#include <fmt/format.h>

namespace tovrek::core::sdp {

std::string to_string(const SdpError& e) {
  switch (e.kind) {
    case SdpErrorKind::NotUtf8: return "not UTF-8";
    case SdpErrorKind::Empty: return "empty session description";
    case SdpErrorKind::BadLine: return fmt::format("line {} is not type=value", e.line);
    // The letter is always an ASCII letter here, so quoting needs no escapes.
    case SdpErrorKind::UnknownType: return fmt::format("unknown type letter '{}' on line {}", e.letter, e.line);
    case SdpErrorKind::OutOfOrder: return fmt::format("{}= out of order on line {}", e.letter, e.line);
    case SdpErrorKind::UnsupportedVersion: return "only SDP version 0 exists";
    case SdpErrorKind::Missing: return fmt::format("no {} line", e.missing);
    case SdpErrorKind::BadNumber: return fmt::format("malformed number on line {}", e.line);
    case SdpErrorKind::Incomplete: return fmt::format("line {} is missing sub-fields", e.line);
    case SdpErrorKind::StreamCount: return fmt::format("the offer has {} streams and the answer {}", e.offered, e.answered);
    case SdpErrorKind::NoCommonFormat: return fmt::format("stream {} was accepted with no offered format", e.stream);
    case SdpErrorKind::BodyTooLarge: return fmt::format("body exceeds {} bytes", e.limit);
    case SdpErrorKind::LineTooLong: return fmt::format("line {} exceeds {} bytes", e.line, e.limit);
    case SdpErrorKind::TooManyStreams: return fmt::format("more than {} media descriptions", e.limit);
    case SdpErrorKind::TooManyAttributes: return fmt::format("more than {} attributes", e.limit);
    case SdpErrorKind::TooManyAttributesInSection: return fmt::format("more than {} attributes in one section", e.limit);
    case SdpErrorKind::TooManyFormats: return fmt::format("more than {} formats on one m= line", e.limit);
    case SdpErrorKind::NoSuchStream: return fmt::format("there is no stream {}", e.stream);
    case SdpErrorKind::StreamMismatch: return fmt::format("we describe {} streams and the peer {}", e.local, e.remote);
    case SdpErrorKind::NoAddress: return fmt::format("stream {} has no connection address", e.stream);
    case SdpErrorKind::NoCodec: return fmt::format("stream {} settled on no codec", e.stream);
    case SdpErrorKind::CryptoNotOffered: return fmt::format("stream {} names keys that were never offered", e.stream);
    case SdpErrorKind::CryptoMissing: return fmt::format("stream {} is secured and has no keys", e.stream);
    case SdpErrorKind::CryptoKeyReused: return fmt::format("stream {} came back with a key we sent", e.stream);
  }
  return "unknown session description error";
}

}  // namespace tovrek::core::sdp
