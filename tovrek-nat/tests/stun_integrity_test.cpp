// Integrity and fingerprint on the writing and the checking side, long-term
// keys, nonce feature bits and the unauthenticated 400.
#include <gtest/gtest.h>

#include "tovrek-crypto/digest.hpp"
#include "tovrek-crypto/hmac.hpp"
#include "tovrek-nat/stun/crc32.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::tid;

TEST(Crc32, StandardCheckValue) {
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(StunIntegrity, LengthsAsTheWriterSetsThem) {
  StunWriter w(StunClass::Request, kMethodBinding, tid(3));
  ASSERT_TRUE(w.add_attribute(attr::Username, as_bytes("ab:c")));
  Bytes before = w.bytes();
  ASSERT_TRUE(w.add_message_integrity(as_bytes("pwd")));
  EXPECT_EQ(load_be16(w.bytes().data() + 2), 32);
  // The MAC covers the 28 bytes with the length field already at 32.
  store_be16(before.data() + 2, 32);
  auto tag = crypto::hmac_sha1(as_bytes("pwd"), before);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), w.bytes().begin() + 32));
  ASSERT_TRUE(w.finish_fingerprint());
  EXPECT_EQ(load_be16(w.bytes().data() + 2), 40);
  EXPECT_EQ(w.bytes().size(), 60u);
  Bytes covered(w.bytes().begin(), w.bytes().end() - 8);
  EXPECT_EQ(load_be32(w.bytes().data() + 56), crc32(covered) ^ 0x5354554Eu);
}

TEST(StunIntegrity, MacCoversOnlyWhatPrecedesIt) {
  StunWriter w(StunClass::Request, kMethodBinding, tid(3));
  ASSERT_TRUE(w.add_attribute(attr::Username, as_bytes("a:b")));
  ASSERT_TRUE(w.add_message_integrity(as_bytes("pwd")));
  ASSERT_TRUE(w.append_attribute(0x7123, as_bytes("later")));
  ASSERT_TRUE(w.finish_fingerprint());
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes("pwd")), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  EXPECT_EQ(verify_message_integrity_sha256(*m, as_bytes("pwd")), IntegrityCheck::Absent);
}

// A message whose MESSAGE-INTEGRITY-SHA256 holds the first `len` bytes of the MAC.
Bytes truncated_sha256(size_t len, bool flip) {
  StunWriter w(StunClass::Request, kMethodBinding, tid(9));
  EXPECT_TRUE(w.add_attribute(attr::Username, as_bytes("u:v")));
  Bytes covered = w.bytes();
  store_be16(covered.data() + 2, static_cast<uint16_t>(covered.size() - 20 + 4 + len));
  auto tag = crypto::hmac_sha256(as_bytes("pwd"), covered);
  Bytes value(tag.begin(), tag.begin() + static_cast<ptrdiff_t>(len));
  if (flip) value[0] ^= 1;
  EXPECT_TRUE(w.append_attribute(attr::MessageIntegritySha256, value));
  return w.take();
}

TEST(StunIntegrity, TruncatedSha256) {
  auto good = truncated_sha256(16, false);
  EXPECT_EQ(verify_message_integrity_sha256(*StunMessage::parse_whole(good), as_bytes("pwd")), IntegrityCheck::Valid);
  auto bad = truncated_sha256(16, true);
  EXPECT_EQ(verify_message_integrity_sha256(*StunMessage::parse_whole(bad), as_bytes("pwd")), IntegrityCheck::Invalid);
  auto full = truncated_sha256(32, false);
  EXPECT_EQ(verify_message_integrity_sha256(*StunMessage::parse_whole(full), as_bytes("pwd")), IntegrityCheck::Valid);
  EXPECT_EQ(verify_message_integrity_sha256(*StunMessage::parse_whole(full), as_bytes("pwe")), IntegrityCheck::Invalid);
}

TEST(StunIntegrity, WriterSha256VerifiesAndLongTermKeyPicksIt) {
  LongTermKey key = long_term_key(as_bytes("user"), as_bytes("realm"), as_bytes("pass"), PasswordAlgorithm::Sha256);
  StunWriter w(StunClass::Request, 0x003, tid(4));
  ASSERT_TRUE(w.add_message_integrity(key.bytes()));
  ASSERT_TRUE(w.add_message_integrity_sha256(key.bytes()));
  ASSERT_TRUE(w.finish_fingerprint());
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  EXPECT_TRUE(verify_message_integrity(*m, key));
  // A corrupted SHA-256 MAC decides even though the SHA-1 one is right.
  Bytes broken = w.bytes();
  broken[20 + 24 + 4] ^= 0x80;
  auto b = StunMessage::parse(broken);
  ASSERT_TRUE(b);
  EXPECT_EQ(verify_message_integrity_sha1(*b, key.bytes()), IntegrityCheck::Valid);
  EXPECT_FALSE(verify_message_integrity(*b, key));
}

TEST(StunIntegrity, FingerprintAnywhereAndWrong) {
  // FINGERPRINT written before MESSAGE-INTEGRITY (by hand) is still valid.
  StunWriter w(StunClass::Request, kMethodBinding, tid(5));
  ASSERT_TRUE(w.finish_fingerprint());
  Bytes bytes = w.take();
  StunWriter w2(StunClass::Request, kMethodBinding, tid(5));
  ASSERT_TRUE(w2.append_attribute(attr::Fingerprint, ByteSpan(bytes).subspan(24, 4)));
  ASSERT_TRUE(w2.add_message_integrity(as_bytes("pwd")));
  auto m = StunMessage::parse_whole(w2.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes("pwd")), IntegrityCheck::Valid);

  bytes[27] ^= 1;
  EXPECT_EQ(check_fingerprint(*StunMessage::parse_whole(bytes)), IntegrityCheck::Invalid);
  StunWriter none(StunClass::Request, kMethodBinding, tid(5));
  EXPECT_EQ(check_fingerprint(*StunMessage::parse_whole(none.bytes())), IntegrityCheck::Absent);
}

TEST(StunIntegrity, LongTermKeyText) {
  LongTermKey k = long_term_key(as_bytes("user"), as_bytes(""), as_bytes("pass"), PasswordAlgorithm::Md5);
  auto d = crypto::md5(as_bytes("user::pass"));
  EXPECT_TRUE(std::equal(d.begin(), d.end(), k.bytes().begin()));
  EXPECT_EQ(k.bytes().size(), 16u);
  LongTermKey s = long_term_key(as_bytes("u"), as_bytes("r\"x"), as_bytes("p"), PasswordAlgorithm::Sha256);
  auto e = crypto::sha256(as_bytes("u:r\"x:p"));
  EXPECT_TRUE(std::equal(e.begin(), e.end(), s.bytes().begin()));
  EXPECT_EQ(s.bytes().size(), 32u);
  EXPECT_EQ(to_string(s), "REDACTED");
}

TEST(StunIntegrity, NonceSecurityFeatures) {
  using F = std::array<uint8_t, 3>;
  EXPECT_EQ(nonce_security_features(as_bytes("obMatJos2AAAAnonce")), (F{0, 0, 0}));
  EXPECT_EQ(nonce_security_features(as_bytes("obMatJos2gAAA")), (F{0x80, 0, 0}));
  EXPECT_EQ(nonce_security_features(as_bytes("obMatJos2////")), (F{0xff, 0xff, 0xff}));
  EXPECT_EQ(nonce_security_features(as_bytes("obMatJos2+Az9")), (F{0xf8, 0x0c, 0xfd}));
  // The nonce of RFC 8489's appendix B sample.
  EXPECT_EQ(nonce_security_features(as_bytes("obMatJos2AAACf//499k954d6OL34oL9FSTvy64sA")), (F{0, 0, 2}));
  EXPECT_FALSE(nonce_security_features(as_bytes("obMatJos2AA=A")));
  EXPECT_FALSE(nonce_security_features(as_bytes("obMatJos2AAA")));
  EXPECT_FALSE(nonce_security_features(as_bytes("obMatJos3AAAA")));
}

TEST(StunIntegrity, UnauthenticatedBadRequest) {
  auto error = [](uint16_t code, bool protect) {
    StunWriter w(StunClass::ErrorResponse, kMethodBinding, tid(1));
    EXPECT_TRUE(w.add_error_code(code, "x"));
    if (protect) {
    EXPECT_TRUE(w.add_message_integrity(as_bytes("k")));
  }
    return w.take();
  };
  Bytes plain = error(400, false), protected_ = error(400, true), other = error(401, false);
  EXPECT_TRUE(is_unauthenticated_bad_request(*StunMessage::parse_whole(plain)));
  EXPECT_FALSE(is_unauthenticated_bad_request(*StunMessage::parse_whole(protected_)));
  EXPECT_FALSE(is_unauthenticated_bad_request(*StunMessage::parse_whole(other)));
}

}  // namespace
}  // namespace tovrek::nat
