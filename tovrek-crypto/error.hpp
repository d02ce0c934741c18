#pragma once
// The error of the cryptography layer: one variant per cause a caller can act on.
#include <cstdint>
#include <string>

namespace tovrek::crypto {

enum class CryptoError : uint8_t {
  BadKeyLength,          // a key of a length the algorithm does not take
  BadIvLength,           // an IV or nonce of the wrong length
  BadTagLength,          // an authentication tag of the wrong length
  BadDigestLength,       // a digest whose length does not match its algorithm
  UnsupportedDigest,     // a digest algorithm this operation does not offer
  InputTooLong,          // more bytes than one call can process
  AuthenticationFailed,  // the tag does not match: nothing was decrypted
  BadScalar,             // a private scalar that is 0 or not below the group order
  BadPointEncoding,      // a SEC1 point of the wrong form or length
  PointNotOnCurve,       // coordinates that are not a point of the curve
  MalformedSignature,    // a signature that is not a well-formed ECDSA signature
  SignatureInvalid,      // a well-formed signature that does not verify
  BadRsaKey,             // RSA key components the library does not accept
  BackendFailure,        // the cryptographic library failed on valid input
};

std::string to_string(const CryptoError& error);

}  // namespace tovrek::crypto
