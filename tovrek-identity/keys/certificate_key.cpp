#include <algorithm>

#include "tovrek-identity/der/reader.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {
namespace {

// The compact form (0x05 || x) names the point with x whose y is the smaller
// of the two candidates y and p - y. Both are found through the compressed
// forms, which the platform decodes and checks against the curve.
std::optional<crypto::P256PublicKey> from_compact(ByteSpan x) {
  uint8_t point[crypto::P256PublicKey::compressed_size];
  std::copy(x.begin(), x.end(), point + 1);
  point[0] = 0x02;
  auto even = crypto::P256PublicKey::from_sec1(point);
  point[0] = 0x03;
  auto odd = crypto::P256PublicKey::from_sec1(point);
  if (!even || !odd) return std::nullopt;
  const auto ye = even->uncompressed();
  const auto yo = odd->uncompressed();
  // Big-endian comparison of the y coordinates (bytes 33..64).
  const bool even_smaller = std::lexicographical_compare(ye.begin() + 33, ye.end(), yo.begin() + 33, yo.end());
  return even_smaller ? *even : *odd;
}

}  // namespace

std::optional<crypto::P256PublicKey> Certificate::p256_key() const {
  const AlgorithmIdentifier& algorithm = subject_public_key_info.algorithm;
  if (algorithm.algorithm != der::oids::ec_public_key()) return std::nullopt;
  if (!algorithm.parameters || algorithm.parameters->tag != der::tags::Oid) return std::nullopt;
  auto curve = der::ObjectIdentifier::from_content(algorithm.parameters->content);
  if (!curve || *curve != der::oids::prime256v1()) return std::nullopt;
  const der::BitString& key = subject_public_key_info.subject_public_key;
  if (key.unused_bits != 0 || key.bytes.empty()) return std::nullopt;
  if (key.bytes[0] == 0x05) {
    if (key.bytes.size() != 33) return std::nullopt;
    return from_compact(ByteSpan(key.bytes).subspan(1));
  }
  auto point = crypto::P256PublicKey::from_sec1(key.bytes);
  if (!point) return std::nullopt;
  return std::move(*point);
}

}  // namespace tovrek::identity
