#include "tovrek-dtls/peer_certificate.hpp"

#include <algorithm>

#include "tovrek-crypto/compare.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-dtls/key_oids.hpp"

namespace tovrek::dtls {

using tl::unexpected;

namespace {
bool same(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The content of a BIT STRING with no unused bits.
DtlsResult<ByteSpan> bit_string_bytes(const DerElement& e) {
  if (e.content.empty()) return unexpected(DtlsError::BadLength);
  if (e.content[0] != 0) return unexpected(DtlsError::Malformed);
  return e.content.subspan(1);
}

// A non-negative minimal INTEGER's magnitude, leading 0 dropped.
DtlsResult<ByteSpan> unsigned_integer(const DerElement& e) {
  ByteSpan c = e.content;
  if (c.empty()) return unexpected(DtlsError::BadLength);
  if (c[0] & 0x80) return unexpected(DtlsError::Malformed);
  if (c[0] == 0) {
    if (c.size() == 1 || !(c[1] & 0x80)) return unexpected(DtlsError::Malformed);
    c = c.subspan(1);
  }
  return c;
}

size_t bit_length(ByteSpan magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  if (i == magnitude.size()) return 0;
  size_t bits = (magnitude.size() - i) * 8;
  for (uint8_t top = magnitude[i]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --bits;
  return bits;
}

}  // namespace

DtlsResult<DerElement> read_der_tlv(DerReader& r) {
  ByteSpan d = r.rest;
  if (d.empty()) return unexpected(DtlsError::Truncated);
  uint8_t tag = d[0];
  if ((tag & 0x1F) == 0x1F) return unexpected(DtlsError::Malformed);
  if (d.size() < 2) return unexpected(DtlsError::Truncated);
  size_t pos = 2;
  size_t len = d[1];
  if (len == 0x80) return unexpected(DtlsError::Malformed);
  if (len > 0x80) {
    size_t n = len - 0x80;
    if (n > 4) return unexpected(DtlsError::TooLong);
    if (d.size() - 2 < n) return unexpected(DtlsError::Truncated);
    if (d[2] == 0) return unexpected(DtlsError::Malformed);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | d[2 + i];
    if (len < 128) return unexpected(DtlsError::Malformed);
    pos += n;
  }
  if (len > d.size() - pos) return unexpected(DtlsError::Truncated);
  DerElement e{tag, d.subspan(pos, len), d.first(pos + len)};
  r.rest = d.subspan(pos + len);
  return e;
}

DtlsResult<DerElement> read_der_expect(DerReader& r, uint8_t tag) {
  TOVREK_TRY_ASSIGN(e, read_der_tlv(r));
  if (e.tag != tag) return unexpected(DtlsError::Malformed);
  return e;
}

DtlsResult<std::optional<DerElement>> read_der_optional(DerReader& r, uint8_t tag) {
  if (r.empty() || r.rest[0] != tag) return std::optional<DerElement>();
  TOVREK_TRY_ASSIGN(e, read_der_tlv(r));
  return std::optional<DerElement>(e);
}

DtlsResult<CertificateKeyInfo> parse_peer_certificate(ByteSpan der) {
  DerReader top{der};
  TOVREK_TRY_ASSIGN(cert, read_der_expect(top, 0x30));
  if (!top.empty()) return unexpected(DtlsError::TrailingData);
  DerReader c{cert.content};
  TOVREK_TRY_ASSIGN(tbs, read_der_expect(c, 0x30));
  if (c.empty()) return unexpected(DtlsError::Truncated);
  TOVREK_TRY_ASSIGN(sig_alg, read_der_expect(c, 0x30));
  (void)sig_alg;
  if (c.empty()) return unexpected(DtlsError::Truncated);
  TOVREK_TRY_ASSIGN(sig, read_der_expect(c, 0x03));
  TOVREK_TRY(bit_string_bytes(sig));
  if (!c.empty()) return unexpected(DtlsError::TrailingData);

  DerReader t{tbs.content};
  int version = 0;
  TOVREK_TRY_ASSIGN(explicit_version, read_der_optional(t, 0xA0));
  if (explicit_version) {
    DerReader v{explicit_version->content};
    TOVREK_TRY_ASSIGN(vi, read_der_expect(v, 0x02));
    if (vi.content.size() != 1 || vi.content[0] > 2) return unexpected(DtlsError::Malformed);
    if (!v.empty()) return unexpected(DtlsError::TrailingData);
    version = vi.content[0];
  }
  TOVREK_TRY_ASSIGN(serial, read_der_expect(t, 0x02));
  if (serial.content.empty()) return unexpected(DtlsError::BadLength);
  DerElement spki;
  for (int i = 0; i < 5; ++i) {
    TOVREK_TRY_ASSIGN(e, read_der_expect(t, 0x30));
    spki = e;
  }
  TOVREK_TRY_ASSIGN(issuer_uid, read_der_optional(t, 0x81));
  TOVREK_TRY_ASSIGN(subject_uid, read_der_optional(t, 0x82));
  if ((issuer_uid || subject_uid) && version < 1) return unexpected(DtlsError::Malformed);
  TOVREK_TRY_ASSIGN(extensions, read_der_optional(t, 0xA3));
  if (extensions && version < 2) return unexpected(DtlsError::Malformed);
  if (!t.empty()) return unexpected(DtlsError::TrailingData);

  DerReader s{spki.content};
  TOVREK_TRY_ASSIGN(alg, read_der_expect(s, 0x30));
  TOVREK_TRY_ASSIGN(key_bits, read_der_expect(s, 0x03));
  TOVREK_TRY_ASSIGN(key, bit_string_bytes(key_bits));
  if (!s.empty()) return unexpected(DtlsError::TrailingData);
  DerReader a{alg.content};
  TOVREK_TRY_ASSIGN(oid, read_der_expect(a, 0x06));
  CertificateKeyInfo info{oid.content, std::nullopt, key};
  if (!a.empty()) {
    TOVREK_TRY_ASSIGN(params, read_der_tlv(a));
    if (!a.empty()) return unexpected(DtlsError::TrailingData);
    info.parameters = params.whole;
  }
  return info;
}

DtlsResult<crypto::RsaPublicKey> parse_rsa_public_key(const CertificateKeyInfo& info) {
  if (!same(info.algorithm_oid, kRsaEncryption) || !info.parameters) return unexpected(DtlsError::Malformed);
  DerReader p{*info.parameters};
  TOVREK_TRY_ASSIGN(null, read_der_expect(p, 0x05));
  if (!null.content.empty()) return unexpected(DtlsError::Malformed);
  if (!p.empty()) return unexpected(DtlsError::TrailingData);
  DerReader k{info.public_key};
  TOVREK_TRY_ASSIGN(seq, read_der_expect(k, 0x30));
  if (!k.empty()) return unexpected(DtlsError::TrailingData);
  DerReader in{seq.content};
  TOVREK_TRY_ASSIGN(n_el, read_der_expect(in, 0x02));
  TOVREK_TRY_ASSIGN(e_el, read_der_expect(in, 0x02));
  if (!in.empty()) return unexpected(DtlsError::TrailingData);
  TOVREK_TRY_ASSIGN(n, unsigned_integer(n_el));
  TOVREK_TRY_ASSIGN(e, unsigned_integer(e_el));
  size_t bits = bit_length(n);
  if (bits < 2048 || bits > 8192) return unexpected(DtlsError::UnsupportedKey);
  auto key = crypto::RsaPublicKey::from_components(n, e);
  if (!key) return unexpected(DtlsError::UnsupportedKey);
  return *key;
}

DtlsResult<crypto::P256PublicKey> parse_ec_public_key(const CertificateKeyInfo& info) {
  if (!same(info.algorithm_oid, kEcPublicKey) || !info.parameters) return unexpected(DtlsError::Malformed);
  DerReader p{*info.parameters};
  TOVREK_TRY_ASSIGN(curve, read_der_expect(p, 0x06));
  if (!p.empty()) return unexpected(DtlsError::TrailingData);
  if (!same(curve.content, kPrime256v1)) return unexpected(DtlsError::Malformed);
  if (info.public_key.size() != 65 || info.public_key[0] != 4) return unexpected(DtlsError::BadPoint);
  auto key = crypto::P256PublicKey::from_sec1(info.public_key);
  if (!key) return unexpected(DtlsError::BadPoint);
  return *key;
}

Result<PeerPublicKey, FailureKind> check_peer_certificate(const std::vector<Fingerprint>& expected,
                                                          const std::vector<Bytes>& certificates) {
  if (certificates.empty()) return unexpected(FailureKind::CertificateMissing);
  if (expected.empty()) return unexpected(FailureKind::BadCertificate);
  HashFunction strongest = HashFunction::Sha1;
  for (const auto& f : expected) strongest = std::max(strongest, f.hash);
  const Bytes& cert = certificates.front();
  Bytes digest = certificate_fingerprint(strongest, cert);
  bool matched = false;
  for (const auto& f : expected)
    if (f.hash == strongest) matched |= crypto::constant_time_equal(digest, f.digest);
  if (!matched) return unexpected(FailureKind::BadCertificate);
  auto info = parse_peer_certificate(cert);
  if (!info) return unexpected(FailureKind::UnsupportedCertificate);
  if (same(info->algorithm_oid, kRsaEncryption)) {
    auto rsa = parse_rsa_public_key(*info);
    if (!rsa) return unexpected(FailureKind::UnsupportedCertificate);
    return PeerPublicKey(std::in_place_index<1>, *rsa);
  }
  auto ec = parse_ec_public_key(*info);
  if (!ec) return unexpected(FailureKind::UnsupportedCertificate);
  return PeerPublicKey(std::in_place_index<0>, *ec);
}

DtlsResult<Bytes> server_key_exchange_signed_params(const ServerKeyExchange& m, ByteSpan client_random,
                                                    ByteSpan server_random) {
  Bytes out;
  out.reserve(64 + 4 + m.point.size());
  ByteWriter(out).bytes(client_random).bytes(server_random).u8(3).u16(m.named_curve);
  TOVREK_TRY(write_u8_prefixed(out, m.point, 1, 255));
  return out;
}

DtlsResult<void> verify_handshake_signature_digest(const PeerPublicKey& key, uint8_t hash, uint8_t signature,
                                                   ByteSpan digest, ByteSpan sig) {
  if (hash != 4) return unexpected(DtlsError::Malformed);
  if (key.index() == 1) {
    if (signature != 1) return unexpected(DtlsError::Malformed);
    const auto& rsa = std::get<1>(key);
    if (sig.size() != rsa.modulus_size()) return unexpected(DtlsError::SignatureInvalid);
    if (!rsa.verify_pkcs1_v15(crypto::DigestAlgorithm::Sha256, digest, sig))
      return unexpected(DtlsError::SignatureInvalid);
    return {};
  }
  if (signature != 3) return unexpected(DtlsError::Malformed);
  if (!std::get<0>(key).verify_digest_der(digest, sig)) return unexpected(DtlsError::SignatureInvalid);
  return {};
}

DtlsResult<void> verify_handshake_signature(const PeerPublicKey& key, uint8_t hash, uint8_t signature,
                                            ByteSpan signed_bytes, ByteSpan sig) {
  auto digest = crypto::sha256(signed_bytes);
  return verify_handshake_signature_digest(key, hash, signature, digest, sig);
}

}  // namespace tovrek::dtls
