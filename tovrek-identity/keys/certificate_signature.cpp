#include "tovrek-identity/keys/certificate_signature.hpp"

#include "tovrek-crypto/ecdsa_signature.hpp"

namespace tovrek::identity {

Result<void, ChainFailure> verify_certificate_signature(const Certificate& certificate,
                                                        const crypto::P256PublicKey& issuer_key, uint32_t depth) {
  const ChainFailure unsupported{ChainReason::UnsupportedAlgorithm, depth};
  const ChainFailure invalid{ChainReason::SignatureInvalid, depth};
  if (certificate.signature_algorithm != certificate.signature) return make_unexpected(unsupported);
  if (certificate.signature_algorithm.algorithm != der::oids::ecdsa_with_sha256() ||
      certificate.signature_algorithm.parameters)
    return make_unexpected(unsupported);
  if (certificate.signature_value.unused_bits != 0) return make_unexpected(invalid);
  // The same strict ECDSA-Sig-Value rules: one SEQUENCE of two minimal,
  // non-negative INTEGERs of at most 32 octets, filling the BIT STRING.
  auto signature = crypto::EcdsaSignature::from_der(certificate.signature_value.bytes);
  if (!signature) return make_unexpected(invalid);
  if (!issuer_key.verify_message(certificate.tbs_der, *signature)) return make_unexpected(invalid);
  return {};
}

}  // namespace tovrek::identity
