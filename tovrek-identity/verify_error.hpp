#pragma once
// Why checking an Identity header field and its PASSporT failed, with the
// fixed text of every cause. Parsers of the field and of the PASSporT objects
// answer these values; the certificate stage adds its own causes.
#include <cstdint>
#include <string>

namespace tovrek::identity {

// What is wrong with the syntax of an Identity field or its PASSporT.
enum class SyntaxReason : uint8_t {
  TooLong,                // "too long"
  Syntax,                 // "syntax"
  DuplicateParameter,     // "a parameter appears twice"
  NotBase64Url,           // "not base64url"
  NotJsonObject,          // "not a JSON object"
  Header,                 // "the PASSporT header"
  Claims,                 // "the PASSporT claims"
  CriticalHeader,         // "a critical header parameter"
  AlgMismatch,            // "alg disagrees with the PASSporT"
  PptMismatch,            // "ppt disagrees with the PASSporT"
  NotEs256Signature,      // "not an ES256 signature"
  CompactWithoutClaims,   // "a compact form with nothing to rebuild it from"
};

// What is wrong with the info URI or the certificate it names.
enum class InfoReason : uint8_t {
  NoInfo,                 // "no info parameter"
  InfoNotAbsolute,        // "info is not an absolute URI"
  SchemeNotFetched,       // "info names a scheme this verifier does not fetch from"
  X5uMismatch,            // "x5u and info disagree"
  FetchFailed,            // "the certificate could not be fetched"
  NoCertificate,          // "no certificate"
  TooLarge,               // "too large"
  TooManyCertificates,    // "too many certificates"
  UnreadableCertificate,  // "unreadable certificate"
};

// Why a link of a certificate chain fails; always reported with a depth.
enum class ChainReason : uint8_t {
  NotCa,
  KeyUsageForbids,
  PathTooLong,
  UnsupportedAlgorithm,
  SignatureInvalid,
  UnknownCriticalExtension,
  DuplicateExtension,
  UnreadableExtension,
};

// A chain failure at the depth of the certificate concerned (0 = the signer's).
struct ChainFailure {
  ChainReason reason;
  uint32_t depth;
  bool operator==(const ChainFailure&) const = default;
};

enum class StalenessKind : uint8_t { IatStale, DateStale, IatFarFromDate, Replayed };

// Which times disagree; each kind uses two of the fields:
// IatStale (iat, now), DateStale (date, now), IatFarFromDate (iat, date),
// Replayed (iat, now; only iat is shown).
struct Staleness {
  StalenessKind kind;
  uint64_t iat = 0;
  uint64_t date = 0;
  uint64_t now = 0;
  bool operator==(const Staleness&) const = default;
};

enum class VerifyErrorKind : uint8_t {
  NoIdentity,
  Malformed,
  UnsupportedAlgorithm,
  UnsupportedPpt,
  Stale,
  BadInfo,
  Untrusted,
  Expired,
  NotYetValid,
  InvalidChain,
  BadSignature,
  NumberNotCovered,
};

// One failed verification: the kind and the payload that kind carries
// (syntax for Malformed, info for BadInfo, staleness for Stale, chain for
// InvalidChain, chain.depth for Expired and NotYetValid).
struct VerifyError {
  VerifyErrorKind kind;
  SyntaxReason syntax = SyntaxReason::Syntax;
  InfoReason info = InfoReason::NoInfo;
  Staleness staleness{StalenessKind::IatStale};
  ChainFailure chain{ChainReason::NotCa, 0};

  static VerifyError of(VerifyErrorKind kind) { return VerifyError{kind}; }
  static VerifyError malformed(SyntaxReason reason) {
    VerifyError e{VerifyErrorKind::Malformed};
    e.syntax = reason;
    return e;
  }
  static VerifyError bad_info(InfoReason reason) {
    VerifyError e{VerifyErrorKind::BadInfo};
    e.info = reason;
    return e;
  }
  static VerifyError stale(Staleness staleness) {
    VerifyError e{VerifyErrorKind::Stale};
    e.staleness = staleness;
    return e;
  }
  static VerifyError invalid_chain(ChainReason reason, uint32_t depth) {
    VerifyError e{VerifyErrorKind::InvalidChain};
    e.chain = {reason, depth};
    return e;
  }
  static VerifyError at_depth(VerifyErrorKind kind, uint32_t depth) {
    VerifyError e{kind};
    e.chain.depth = depth;
    return e;
  }
  bool operator==(const VerifyError&) const = default;
};

std::string to_string(const SyntaxReason& reason);
std::string to_string(const InfoReason& reason);
std::string to_string(const ChainReason& reason);
std::string to_string(const ChainFailure& failure);  // "{} at depth {}"
std::string to_string(const Staleness& staleness);
std::string to_string(const VerifyError& error);

}  // namespace tovrek::identity
