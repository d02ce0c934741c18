#pragma once
// What the handshake needs of a peer certificate: a strict DER reader, the
// walk to its SubjectPublicKeyInfo, the two accepted key forms (ECDSA P-256
// and RSA 2048..8192 bits), the fingerprint check against the SDP values, and
// handshake signature checks. A DTLS-SRTP certificate is self-signed: the
// fingerprint match and the handshake signature are the whole verdict, so
// nothing here looks at the certificate's own signature, dates or extensions.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-crypto/rsa.hpp"
#include "tovrek-dtls/error.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/handshake/messages.hpp"

namespace tovrek::dtls {

struct DerElement {
  uint8_t tag = 0;
  ByteSpan content;
  ByteSpan whole;
};

// A view over unread DER bytes.
struct DerReader {
  ByteSpan rest;
  bool empty() const { return rest.empty(); }
};

DtlsResult<DerElement> read_der_tlv(DerReader& reader);
DtlsResult<DerElement> read_der_expect(DerReader& reader, uint8_t tag);
DtlsResult<std::optional<DerElement>> read_der_optional(DerReader& reader, uint8_t tag);

// Views into the certificate bytes.
struct CertificateKeyInfo {
  ByteSpan algorithm_oid;                // OBJECT IDENTIFIER content
  std::optional<ByteSpan> parameters;    // the whole parameters element
  ByteSpan public_key;                   // BIT STRING content after the unused-bits byte
};

DtlsResult<CertificateKeyInfo> parse_peer_certificate(ByteSpan der);

DtlsResult<crypto::RsaPublicKey> parse_rsa_public_key(const CertificateKeyInfo& info);
DtlsResult<crypto::P256PublicKey> parse_ec_public_key(const CertificateKeyInfo& info);

// EcdsaP256 (index 0) or Rsa (index 1).
using PeerPublicKey = std::variant<crypto::P256PublicKey, crypto::RsaPublicKey>;

// The first certificate against the strongest hash function among the
// expected fingerprints, then its key.
Result<PeerPublicKey, FailureKind> check_peer_certificate(const std::vector<Fingerprint>& expected,
                                                          const std::vector<Bytes>& certificates);

// client random, server random, 3, the curve, the u8-prefixed point.
DtlsResult<Bytes> server_key_exchange_signed_params(const ServerKeyExchange& message, ByteSpan client_random,
                                                    ByteSpan server_random);

// hash must be 4 (SHA-256), signature 3 for ECDSA keys and 1 for RSA keys
// (Malformed); SignatureInvalid when it does not verify.
DtlsResult<void> verify_handshake_signature(const PeerPublicKey& key, uint8_t hash, uint8_t signature,
                                            ByteSpan signed_bytes, ByteSpan signature_bytes);
// The same over a digest already computed (the CertificateVerify transcript hash).
DtlsResult<void> verify_handshake_signature_digest(const PeerPublicKey& key, uint8_t hash, uint8_t signature,
                                                   ByteSpan digest, ByteSpan signature_bytes);

}  // namespace tovrek::dtls
