#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

std::string to_string(const CryptoError& error) {
  switch (error) {
    case CryptoError::BadKeyLength: return "the key length is not supported";
    case CryptoError::BadIvLength: return "the IV length is not supported";
    case CryptoError::BadTagLength: return "the authentication tag length is not supported";
    case CryptoError::BadDigestLength: return "the digest length does not match its algorithm";
    case CryptoError::UnsupportedDigest: return "the digest algorithm is not supported here";
    case CryptoError::InputTooLong: return "the input is too long";
    case CryptoError::AuthenticationFailed: return "the authentication tag does not match";
    case CryptoError::BadScalar: return "not a P-256 private key";
    case CryptoError::BadPointEncoding: return "not an uncompressed or compressed SEC1 point";
    case CryptoError::PointNotOnCurve: return "the point is not on the P-256 curve";
    case CryptoError::MalformedSignature: return "the signature is not a well-formed ECDSA signature";
    case CryptoError::SignatureInvalid: return "the signature does not verify";
    case CryptoError::BadRsaKey: return "the RSA key is not acceptable";
    case CryptoError::BackendFailure: return "the cryptographic library failed";
  }
  return "unknown cryptographic error";
}

}  // namespace tovrek::crypto
