/*
 * Builds the certificate from the inside out: the key's public half becomes the last field of the
 * signed body, the key signs exactly those bytes, and body, algorithm and signature share one
 * outer SEQUENCE. A DER length stands before the content it counts, so each level is first written
 * to its own buffer and then wrapped into the next.
 */
#include "tovrek-dtls/self_signed.hpp"

#include "tovrek-dtls/der_writer.hpp"
#include "tovrek-dtls/key_oids.hpp"

namespace tovrek::dtls {
namespace {

// A whole INTEGER element, tag and length included. X.509 counts versions from zero, so the value
// 2 means v3.
constexpr uint8_t kVersion3[] = {0x02, 0x01, 0x02};
constexpr uint8_t kExplicitVersion = 0xA0;

DtlsResult<Bytes> subject_public_key_info(const crypto::P256PrivateKey& key) {
  Bytes algorithm, content, out;
  DerWriter a(algorithm);
  TOVREK_TRY(a.write_tlv(DerWriter::kObjectIdentifier, kEcPublicKey));
  TOVREK_TRY(a.write_tlv(DerWriter::kObjectIdentifier, kPrime256v1));
  DerWriter c(content);
  TOVREK_TRY(c.write_tlv(DerWriter::kSequence, algorithm));
  TOVREK_TRY(c.write_bit_string(key.public_key().uncompressed()));
  TOVREK_TRY(DerWriter(out).write_tlv(DerWriter::kSequence, content));
  return out;
}

DtlsResult<Bytes> tbs_certificate(const crypto::P256PrivateKey& key, ByteSpan serial, CertificateValidity validity,
                                  std::string_view common_name) {
  Bytes content, dates, out;
  DerWriter t(content);
  TOVREK_TRY(t.write_tlv(kExplicitVersion, kVersion3));
  TOVREK_TRY(t.write_integer(serial));
  TOVREK_TRY(t.write_signature_algorithm());
  TOVREK_TRY(t.write_common_name(common_name));
  DerWriter d(dates);
  TOVREK_TRY(d.write_time(validity.not_before));
  TOVREK_TRY(d.write_time(validity.not_after));
  TOVREK_TRY(t.write_tlv(DerWriter::kSequence, dates));
  TOVREK_TRY(t.write_common_name(common_name));
  TOVREK_TRY_ASSIGN(spki, subject_public_key_info(key));
  // The key info is already a complete SEQUENCE, so its bytes are appended raw; write_tlv would
  // add a second header.
  content.insert(content.end(), spki.begin(), spki.end());
  TOVREK_TRY(DerWriter(out).write_tlv(DerWriter::kSequence, content));
  return out;
}

}  // namespace

DtlsResult<Bytes> self_signed_certificate(const crypto::P256PrivateKey& key, ByteSpan serial,
                                          CertificateValidity validity, std::string_view common_name) {
  TOVREK_TRY_ASSIGN(tbs, tbs_certificate(key, serial, validity, common_name));
  auto signature = key.sign_message(tbs);
  if (!signature) return make_unexpected(DtlsError::SignatureInvalid);
  // The body moves only after signing and stays byte for byte the same, because the signature
  // covers this encoding.
  Bytes content = std::move(tbs), out;
  DerWriter c(content);
  TOVREK_TRY(c.write_signature_algorithm());
  TOVREK_TRY(c.write_bit_string(signature->der()));
  TOVREK_TRY(DerWriter(out).write_tlv(DerWriter::kSequence, content));
  return out;
}

}  // namespace tovrek::dtls
