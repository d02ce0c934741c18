#pragma once
// X.509 certificates (RFC 5280) as caller identity reads them: the fields of
// Certificate and TBSCertificate, with names, algorithms and extensions kept
// undecoded, and the exact tbsCertificate octets that signatures cover.
// Decoding checks syntax only; acceptability is the chain checks' business.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-identity/der/oid.hpp"
#include "tovrek-identity/der/reader.hpp"
#include "tovrek-identity/der/tag.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

inline constexpr size_t kCertificateMaxSize = 16384;

// Any single DER element, as its tag and content octets.
struct DerValue {
  der::Tag tag;
  Bytes content;
  bool operator==(const DerValue&) const = default;
};

struct AlgorithmIdentifier {
  der::ObjectIdentifier algorithm;
  std::optional<DerValue> parameters;  // absent is not the same as NULL
  bool operator==(const AlgorithmIdentifier&) const = default;
};

struct AttributeTypeAndValue {
  der::ObjectIdentifier type;
  DerValue value;
  bool operator==(const AttributeTypeAndValue&) const = default;
};

// One RDN: its attributes in DER SET OF order (sorted by their encodings).
using RelativeDistinguishedName = std::vector<AttributeTypeAndValue>;

// Never interpreted: equal when every RDN holds the same attributes with the
// same type, value tag and value octets.
struct Name {
  std::vector<RelativeDistinguishedName> rdns;
  bool operator==(const Name&) const = default;
};

struct SubjectPublicKeyInfo {
  AlgorithmIdentifier algorithm;
  der::BitString subject_public_key;
  bool operator==(const SubjectPublicKeyInfo&) const = default;
};

struct Extension {
  der::ObjectIdentifier extn_id;
  bool critical = false;
  Bytes extn_value;  // content of the extnValue OCTET STRING
  bool operator==(const Extension&) const = default;
};

struct Certificate {
  uint8_t version = 0;  // 0, 1 or 2 for versions 1, 2 and 3
  Bytes serial_number;  // INTEGER content octets, at most 21
  AlgorithmIdentifier signature;
  Name issuer;
  uint64_t not_before = 0;  // Unix seconds
  uint64_t not_after = 0;
  Name subject;
  SubjectPublicKeyInfo subject_public_key_info;
  std::optional<der::BitString> issuer_unique_id;
  std::optional<der::BitString> subject_unique_id;
  std::optional<std::vector<Extension>> extensions;
  AlgorithmIdentifier signature_algorithm;
  der::BitString signature_value;
  Bytes tbs_der;  // tbsCertificate with its own tag and length

  // The subject key when it is a P-256 key: id-ecPublicKey with the named curve
  // prime256v1, no unused bits, and an uncompressed, compressed or compact
  // (0x05, x only) SEC1 point on the curve.
  std::optional<crypto::P256PublicKey> p256_key() const;
};

// One DER certificate of at most 16384 octets. Refusals: TooLarge ("too large")
// above that size, UnreadableCertificate ("unreadable certificate") for
// everything else.
Result<Certificate, InfoReason> decode_certificate(ByteSpan der);

// Reads one TLV by the length rules of the hand-written readers: no high tag
// numbers, a length of one octet below 0x80, 0x81 and one octet of at least
// 0x80, or 0x82 and two octets not starting with zero. Answers the element and
// advances pos.
std::optional<der::Element> read_short_tlv(ByteSpan input, size_t& pos);

}  // namespace tovrek::identity
