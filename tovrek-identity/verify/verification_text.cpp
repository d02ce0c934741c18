#include "tovrek-identity/verify/verification_text.hpp"

namespace tovrek::identity {

void write_text_form(TextForm& f, VerificationFailure failure) {
  static constexpr std::array<std::string_view, 14> kVariants = {"NoIdentity",
                                                                 "UnsupportedPpt",
                                                                 "Malformed",
                                                                 "UnsupportedAlgorithm",
                                                                 "Stale",
                                                                 "CertificateUnavailable",
                                                                 "CertificateUnreadable",
                                                                 "Untrusted",
                                                                 "Expired",
                                                                 "InvalidChain",
                                                                 "BadSignature",
                                                                 "NumberNotCovered",
                                                                 "OrigMismatch",
                                                                 "DestMismatch"};
  write_variant_name(f, failure, kVariants);
}

void write_text_form(TextForm& f, Attestation attestation) {
  write_variant_name(f, attestation, std::array<std::string_view, 3>{"A", "B", "C"});
}

}  // namespace tovrek::identity
