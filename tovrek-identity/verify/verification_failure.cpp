#include "tovrek-identity/verify/verification_failure.hpp"

namespace tovrek::identity {

std::string to_string(const VerificationFailure& failure) {
  switch (failure) {
    case VerificationFailure::NoIdentity: return "no Identity header field";
    case VerificationFailure::UnsupportedPpt: return "only unsupported PASSporT extensions";
    case VerificationFailure::Malformed: return "a malformed Identity header field";
    case VerificationFailure::UnsupportedAlgorithm: return "an algorithm other than ES256";
    case VerificationFailure::Stale: return "a stale PASSporT";
    case VerificationFailure::CertificateUnavailable: return "the certificate could not be fetched";
    case VerificationFailure::CertificateUnreadable: return "the certificate could not be read";
    case VerificationFailure::Untrusted: return "a certificate no trust anchor issued";
    case VerificationFailure::Expired: return "a certificate outside its validity period";
    case VerificationFailure::InvalidChain: return "a certificate chain that breaks path validation";
    case VerificationFailure::BadSignature: return "a signature that does not verify";
    case VerificationFailure::NumberNotCovered: return "a certificate with no authority over the calling number";
    case VerificationFailure::OrigMismatch: return "a PASSporT signed for another calling number";
    case VerificationFailure::DestMismatch: return "a PASSporT signed for another called party";
  }
  return "a malformed Identity header field";
}

}  // namespace tovrek::identity
