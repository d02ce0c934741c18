#include "tovrek-dtls/error.hpp"

#include <optional>

namespace tovrek::dtls {

std::optional<uint8_t> alert_for(FailureKind kind) {
  switch (kind) {
    case FailureKind::BadCertificate: return 42;
    case FailureKind::UnsupportedCertificate: return 43;
    case FailureKind::CertificateMissing:
    case FailureKind::NoExtendedMasterSecret:
    case FailureKind::NoSrtpProfile:
    case FailureKind::NoCommonParameters:
    case FailureKind::RenegotiationInfo: return 40;
    case FailureKind::ProtocolVersion: return 70;
    case FailureKind::IllegalParameter: return 47;
    case FailureKind::UnsupportedExtension: return 110;
    case FailureKind::BadSignature:
    case FailureKind::BadFinished: return 51;
    case FailureKind::UnexpectedMessage: return 10;
    case FailureKind::DecodeError: return 50;
    case FailureKind::AlertReceived:
    case FailureKind::Timeout: return std::nullopt;
    case FailureKind::Internal: return 80;
  }
  return 80;
}

std::string to_string(const DtlsError& e) {
  switch (e) {
    case DtlsError::Truncated: return "Truncated";
    case DtlsError::TrailingData: return "TrailingData";
    case DtlsError::BadLength: return "BadLength";
    case DtlsError::Malformed: return "Malformed";
    case DtlsError::DuplicateExtension: return "DuplicateExtension";
    case DtlsError::TooLong: return "TooLong";
    case DtlsError::NoKeys: return "NoKeys";
    case DtlsError::MtuTooSmall: return "MtuTooSmall";
    case DtlsError::BadRecord: return "BadRecord";
    case DtlsError::Exhausted: return "Exhausted";
    case DtlsError::BadPoint: return "BadPoint";
    case DtlsError::UnsupportedKey: return "UnsupportedKey";
    case DtlsError::SignatureInvalid: return "SignatureInvalid";
    case DtlsError::NotReady: return "NotReady";
    case DtlsError::UnknownHash: return "UnknownHash";
    case DtlsError::TimeOutOfRange: return "TimeOutOfRange";
  }
  return std::to_string(static_cast<int>(e));
}

std::string to_string(const FailureKind& k) {
  static const char* const names[] = {"BadCertificate",   "UnsupportedCertificate", "CertificateMissing",
                                      "NoExtendedMasterSecret", "NoSrtpProfile", "NoCommonParameters",
                                      "ProtocolVersion",  "IllegalParameter",       "UnsupportedExtension",
                                      "RenegotiationInfo", "BadSignature",          "BadFinished",
                                      "UnexpectedMessage", "DecodeError",           "AlertReceived",
                                      "Timeout",          "Internal"};
  auto i = static_cast<size_t>(k);
  return i < std::size(names) ? names[i] : std::to_string(i);
}

std::string to_string(const DtlsFailure& f) { return to_string(f.kind) + " (" + std::to_string(f.detail) + ")"; }

}  // namespace tovrek::dtls
