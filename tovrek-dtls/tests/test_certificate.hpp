#pragma once
// A self-signed ECDSA P-256 certificate assembled with DerWriter, as a media
// session builds its DTLS identity.

#include <gtest/gtest.h>

#include <string_view>

#include "tovrek-crypto/p256.hpp"
#include "tovrek-dtls/der_writer.hpp"

namespace tovrek::dtls::testing {

inline crypto::P256PrivateKey test_key(uint8_t n) {
  std::array<uint8_t, 32> scalar{};
  scalar[0] = 0x11;
  scalar[31] = n;
  return *crypto::P256PrivateKey::from_scalar(scalar);
}

inline Bytes self_signed_certificate(const crypto::P256PrivateKey& key, std::string_view cn = "Tovrek DTLS-SRTP",
                                     uint64_t not_before = 1700000000, uint64_t not_after = 1700000000 + 30 * 86400) {
  static constexpr uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  static constexpr uint8_t kPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  static constexpr uint8_t kVersion3[] = {0x02, 0x01, 0x02};
  static constexpr uint8_t kSerial[] = {0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  Bytes tbs_content, validity, alg, spki, tbs, cert_content, cert;
  DerWriter t(tbs_content);
  EXPECT_TRUE(t.write_tlv(0xA0, kVersion3));
  EXPECT_TRUE(t.write_integer(kSerial));
  EXPECT_TRUE(t.write_signature_algorithm());
  EXPECT_TRUE(t.write_common_name(cn));
  DerWriter v(validity);
  EXPECT_TRUE(v.write_time(not_before));
  EXPECT_TRUE(v.write_time(not_after));
  EXPECT_TRUE(t.write_tlv(DerWriter::kSequence, validity));
  EXPECT_TRUE(t.write_common_name(cn));
  DerWriter a(alg);
  EXPECT_TRUE(a.write_tlv(DerWriter::kObjectIdentifier, kEcPublicKey));
  EXPECT_TRUE(a.write_tlv(DerWriter::kObjectIdentifier, kPrime256v1));
  Bytes spki_content;
  DerWriter s(spki_content);
  EXPECT_TRUE(s.write_tlv(DerWriter::kSequence, alg));
  auto point = key.public_key().uncompressed();
  EXPECT_TRUE(s.write_bit_string(point));
  EXPECT_TRUE(t.write_tlv(DerWriter::kSequence, spki_content));
  DerWriter tw(tbs);
  EXPECT_TRUE(tw.write_tlv(DerWriter::kSequence, tbs_content));
  auto sig = key.sign_message(tbs);
  EXPECT_TRUE(sig);
  cert_content = tbs;
  DerWriter c(cert_content);
  EXPECT_TRUE(c.write_signature_algorithm());
  EXPECT_TRUE(c.write_bit_string(sig->der()));
  DerWriter cw(cert);
  EXPECT_TRUE(cw.write_tlv(DerWriter::kSequence, cert_content));
  return cert;
}

}  // namespace tovrek::dtls::testing
