/*
 * Checks what happens to a call's keys when a new agreement arrives, and which SDES crypto lines
 * can be turned into keys at all. Small builders make plain, DTLS and SDES keyings, and a table
 * sets the applied one against the next. The check either refuses with an error kind or names the
 * directions that need new keys. A change to another kind of keying is refused, while new SDES
 * keys may replace old ones on one side or both.
 */
#include "tovrek/session/keying.hpp"

#include <gtest/gtest.h>

namespace tovrek::engine {

using session::MediaError;

namespace {

using core::SrtpSuite;
using core::sdp::CryptoAttribute;
using core::sdp::StreamKeys;

// Keys made with the same fill and suite are equal, so the fill numbers in the table below tell
// which keys differ.
CryptoAttribute keying_crypto(uint8_t fill, SrtpSuite suite = SrtpSuite::AesCm80) {
  const std::array<uint8_t, 16> key = [&] {
    std::array<uint8_t, 16> k{};
    k.fill(fill);
    return k;
  }();
  const std::array<uint8_t, 14> salt{};
  return CryptoAttribute::make(1, suite, core::sdp::SdesKey::make(key, salt));
}

StreamKeys sdes(CryptoAttribute ours, CryptoAttribute theirs) {
  return StreamKeys{StreamKeys::Sdes{std::move(ours), std::move(theirs)}};
}
StreamKeys dtls(std::string fingerprint) { return StreamKeys{StreamKeys::Dtls{{std::move(fingerprint)}, "active"}}; }
const StreamKeys kPlain{StreamKeys::Plain{}};

TEST(CheckKeyingChange, WhatANewAgreementChanges) {
  struct Case {
    std::string name;
    StreamKeys applied;
    StreamKeys next;
    // Empty where the agreement is accepted; the two flags below count only then.
    std::optional<MediaError::Kind> refused;
    bool new_ours = false;
    bool new_theirs = false;
  };
  // In the peer's new key, ours stays at 1 and theirs goes from 2 to 3, so only theirs is handed
  // back. The suite counts too: the same key with a shorter tag is handed back as new, but the
  // same key carried between AES-CM and AEAD or F8 is refused as unusable.
  const std::vector<Case> cases{
      {"plain stays plain", kPlain, kPlain, std::nullopt},
      {"plain to SDES", kPlain, sdes(keying_crypto(1), keying_crypto(2)), MediaError::Kind::KeyingChanged},
      {"DTLS to plain", dtls("sha-256 AA"), kPlain, MediaError::Kind::KeyingChanged},
      {"same certificate", dtls("sha-256 AA"), dtls("sha-256 AA"), std::nullopt},
      {"another certificate", dtls("sha-256 AA"), dtls("sha-256 BB"), MediaError::Kind::DtlsFingerprintChanged},
      {"same keys", sdes(keying_crypto(1), keying_crypto(2)), sdes(keying_crypto(1), keying_crypto(2)), std::nullopt},
      {"the peer's new key", sdes(keying_crypto(1), keying_crypto(2)), sdes(keying_crypto(1), keying_crypto(3)),
       std::nullopt, false, true},
      {"both new", sdes(keying_crypto(1), keying_crypto(2)), sdes(keying_crypto(4), keying_crypto(3)), std::nullopt,
       true, true},
      {"same key, shorter tag", sdes(keying_crypto(1), keying_crypto(2)),
       sdes(keying_crypto(1), keying_crypto(2, SrtpSuite::AesCm32)), std::nullopt, false, true},
      {"same key, AEAD now", sdes(keying_crypto(1), keying_crypto(2)),
       sdes(keying_crypto(1), keying_crypto(2, SrtpSuite::AeadAes128Gcm)), MediaError::Kind::UnusableKeying},
      {"same key, F8 now", sdes(keying_crypto(1, SrtpSuite::AesF8), keying_crypto(2)),
       sdes(keying_crypto(1), keying_crypto(2)), MediaError::Kind::UnusableKeying},
  };
  for (const auto& c : cases) {
    auto r = session::check_keying_change(c.applied, c.next);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.refused) << c.name;
      // A refusal carries no value, so the checks on the two directions must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(r->ours.has_value(), c.new_ours) << c.name;
    EXPECT_EQ(r->theirs.has_value(), c.new_theirs) << c.name;
  }
}

TEST(SdesKeysFromCrypto, OnlyOnePlainKeyIsTakenOn) {
  CryptoAttribute plain = keying_crypto(7, SrtpSuite::AesCm32);
  plain.key_params.front().lifetime = uint64_t{1} << 20;
  // The value 5 written in 2 bytes; the width has to survive, as the length check below shows.
  plain.key_params.front().mki = core::sdp::Mki{5, 2};
  auto keys = session::sdes_keys_from_crypto(plain);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->params.suite, SrtpSuite::AesCm32);
  EXPECT_EQ(keys->params.lifetime, uint64_t{1} << 20);
  ASSERT_TRUE(keys->params.mki);
  EXPECT_EQ(keys->params.mki->len(), 2);
  EXPECT_EQ(keys->key, plain.key_params.front().key);

  CryptoAttribute two = keying_crypto(7);
  // The second key is a copy of the first, so it is the count that is refused, not a bad key.
  two.key_params.push_back(two.key_params.front());
  CryptoAttribute kdr = keying_crypto(7);
  kdr.session_params.kdr = 4;
  CryptoAttribute unencrypted = keying_crypto(7);
  unencrypted.session_params.unencrypted_srtp = true;
  CryptoAttribute wide_mki = keying_crypto(7);
  wide_mki.key_params.front().mki = core::sdp::Mki{1, 17};  // past SRTP's 16 bytes
  // Each entry differs from a usable line in one respect only, so each refusal can have just one
  // cause.
  for (const CryptoAttribute& refused : {two, kdr, unencrypted, wide_mki}) {
    auto r = session::sdes_keys_from_crypto(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MediaError::Kind::UnusableKeying);
  }
}

}  // namespace
}  // namespace tovrek::engine
