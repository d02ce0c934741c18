#include "tovrek-identity/verify_error.hpp"

#include <fmt/format.h>

namespace tovrek::identity {

std::string to_string(const SyntaxReason& reason) {
  switch (reason) {
    case SyntaxReason::TooLong: return "too long";
    case SyntaxReason::Syntax: return "syntax";
    case SyntaxReason::DuplicateParameter: return "a parameter appears twice";
    case SyntaxReason::NotBase64Url: return "not base64url";
    case SyntaxReason::NotJsonObject: return "not a JSON object";
    case SyntaxReason::Header: return "the PASSporT header";
    case SyntaxReason::Claims: return "the PASSporT claims";
    case SyntaxReason::CriticalHeader: return "a critical header parameter";
    case SyntaxReason::AlgMismatch: return "alg disagrees with the PASSporT";
    case SyntaxReason::PptMismatch: return "ppt disagrees with the PASSporT";
    case SyntaxReason::NotEs256Signature: return "not an ES256 signature";
    case SyntaxReason::CompactWithoutClaims: return "a compact form with nothing to rebuild it from";
  }
  return "syntax";
}

std::string to_string(const InfoReason& reason) {
  switch (reason) {
    case InfoReason::NoInfo: return "no info parameter";
    case InfoReason::InfoNotAbsolute: return "info is not an absolute URI";
    case InfoReason::SchemeNotFetched: return "info names a scheme this verifier does not fetch from";
    case InfoReason::X5uMismatch: return "x5u and info disagree";
    case InfoReason::FetchFailed: return "the certificate could not be fetched";
    case InfoReason::NoCertificate: return "no certificate";
    case InfoReason::TooLarge: return "too large";
    case InfoReason::TooManyCertificates: return "too many certificates";
    case InfoReason::UnreadableCertificate: return "unreadable certificate";
  }
  return "unreadable certificate";
}

std::string to_string(const ChainReason& reason) {
  switch (reason) {
    case ChainReason::NotCa: return "an issuer that is not a CA";
    case ChainReason::KeyUsageForbids: return "a key usage that forbids it";
    case ChainReason::PathTooLong: return "a path too long";
    case ChainReason::UnsupportedAlgorithm: return "an unsupported algorithm";
    case ChainReason::SignatureInvalid: return "a signature that does not verify";
    case ChainReason::UnknownCriticalExtension: return "an unknown critical extension";
    case ChainReason::DuplicateExtension: return "a duplicate extension";
    case ChainReason::UnreadableExtension: return "an unreadable extension";
  }
  return "an unreadable extension";
}

std::string to_string(const ChainFailure& failure) {
  return fmt::format("{} at depth {}", to_string(failure.reason), failure.depth);
}

std::string to_string(const Staleness& s) {
  switch (s.kind) {
    case StalenessKind::IatStale: return fmt::format("iat {} is stale at {}", s.iat, s.now);
    case StalenessKind::DateStale: return fmt::format("the Date {} is stale at {}", s.date, s.now);
    case StalenessKind::IatFarFromDate: return fmt::format("iat {} is too far from the Date {}", s.iat, s.date);
    case StalenessKind::Replayed: return fmt::format("the PASSporT of iat {} was already verified", s.iat);
  }
  return "stale";
}

std::string to_string(const VerifyError& e) {
  switch (e.kind) {
    case VerifyErrorKind::NoIdentity: return "no Identity header field";
    case VerifyErrorKind::Malformed: return fmt::format("malformed Identity header field: {}", to_string(e.syntax));
    case VerifyErrorKind::UnsupportedAlgorithm: return "the PASSporT is not signed with ES256";
    case VerifyErrorKind::UnsupportedPpt: return "unsupported PASSporT extension";
    case VerifyErrorKind::Stale: return to_string(e.staleness);
    case VerifyErrorKind::BadInfo: return fmt::format("bad identity info: {}", to_string(e.info));
    case VerifyErrorKind::Untrusted: return "the certificate chains to no trust anchor";
    case VerifyErrorKind::Expired: return fmt::format("the certificate at depth {} expired", e.chain.depth);
    case VerifyErrorKind::NotYetValid: return fmt::format("the certificate at depth {} is not valid yet", e.chain.depth);
    case VerifyErrorKind::InvalidChain: return fmt::format("invalid certificate chain: {}", to_string(e.chain));
    case VerifyErrorKind::BadSignature: return "the PASSporT signature does not verify";
    case VerifyErrorKind::NumberNotCovered: return "the certificate has no authority over the originating number";
  }
  return "verification failed";
}

}  // namespace tovrek::identity
