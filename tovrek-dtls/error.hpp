#pragma once
// The one-byte error and failure enumerations of the DTLS layer. Codecs, the
// record layer and the configuration check answer a DtlsError; once an
// endpoint exists its failures arrive as Failed events carrying a FailureKind.

#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/result.hpp"

namespace tovrek::dtls {

enum class DtlsError : uint8_t {
  Truncated = 0,
  TrailingData = 1,
  BadLength = 2,
  Malformed = 3,
  DuplicateExtension = 4,
  TooLong = 5,
  NoKeys = 6,
  MtuTooSmall = 7,
  BadRecord = 8,
  Exhausted = 10,
  BadPoint = 11,
  UnsupportedKey = 12,
  SignatureInvalid = 13,
  NotReady = 16,
  UnknownHash = 18,
  TimeOutOfRange = 19,
};

enum class FailureKind : uint8_t {
  BadCertificate = 0,
  UnsupportedCertificate = 1,
  CertificateMissing = 2,
  NoExtendedMasterSecret = 3,
  NoSrtpProfile = 4,
  NoCommonParameters = 5,
  ProtocolVersion = 6,
  IllegalParameter = 7,
  UnsupportedExtension = 8,
  RenegotiationInfo = 9,
  BadSignature = 10,
  BadFinished = 11,
  UnexpectedMessage = 12,
  DecodeError = 13,
  AlertReceived = 14,
  Timeout = 15,
  Internal = 16,
};

// A failed handshake: the kind, and a detail byte (the DtlsError behind
// DecodeError and Internal, the alert description behind AlertReceived).
struct DtlsFailure {
  FailureKind kind;
  uint8_t detail = 0;
  bool operator==(const DtlsFailure&) const = default;
};

inline DtlsFailure internal_failure(DtlsError e) { return {FailureKind::Internal, static_cast<uint8_t>(e)}; }

// The fatal alert description sent for a failure kind; none for kinds that
// send no alert (AlertReceived, Timeout).
std::optional<uint8_t> alert_for(FailureKind kind);

template <class T>
using DtlsResult = Result<T, DtlsError>;

std::string to_string(const DtlsError& e);
std::string to_string(const FailureKind& k);
std::string to_string(const DtlsFailure& f);

}  // namespace tovrek::dtls
