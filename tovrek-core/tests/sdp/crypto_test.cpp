#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/sdp/crypto.hpp"

namespace tovrek::core::sdp {
namespace {

// RFC 4568 example keys.
constexpr const char* kKey1 = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr const char* kKey2 = "MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm";
constexpr const char* kKey3 = "QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5";
constexpr const char* kKey4 = "YUJDZGVmZ2hpSktMbW9QUXJzVHVWd3l6MTIzNDU2";

std::optional<CryptoAttribute> read_crypto(std::string_view value) { return CryptoAttribute::read(value); }

std::string key_text(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return base64_encode(bytes);
}

TEST(SrtpSuite, NamesAndLengths) {
  struct Case {
    SrtpSuite suite;
    const char* name;
    int key, salt, srtp_tag, srtcp_tag;
    bool aead;
  } cases[] = {
      {SrtpSuite::AesCm80, "AES_CM_128_HMAC_SHA1_80", 16, 14, 10, 10, false},
      {SrtpSuite::AesCm32, "AES_CM_128_HMAC_SHA1_32", 16, 14, 4, 10, false},
      {SrtpSuite::AesF8, "F8_128_HMAC_SHA1_80", 16, 14, 10, 10, false},
      {SrtpSuite::Aes256Cm80, "AES_256_CM_HMAC_SHA1_80", 32, 14, 10, 10, false},
      {SrtpSuite::Aes256Cm32, "AES_256_CM_HMAC_SHA1_32", 32, 14, 4, 10, false},
      {SrtpSuite::AeadAes128Gcm, "AEAD_AES_128_GCM", 16, 12, 16, 16, true},
      {SrtpSuite::AeadAes256Gcm, "AEAD_AES_256_GCM", 32, 12, 16, 16, true},
  };
  uint8_t id = 0;
  for (const auto& c : cases) {
    auto info = srtp_suite_info(c.suite);
    EXPECT_EQ(static_cast<uint8_t>(c.suite), id);
    EXPECT_EQ(srtp_suite_from_id(id++), c.suite);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(fmt::format("{}", c.suite), c.name);
    EXPECT_EQ(info.key_len, c.key);
    EXPECT_EQ(info.salt_len, c.salt);
    EXPECT_EQ(info.srtp_tag_len, c.srtp_tag);
    EXPECT_EQ(info.srtcp_tag_len, c.srtcp_tag);
    EXPECT_EQ(info.aead, c.aead);
    EXPECT_EQ(srtp_suite_from_name(ascii_lowercase(c.name)), c.suite);
  }
  EXPECT_EQ(srtp_suite_from_id(7), std::nullopt);
  EXPECT_EQ(srtp_suite_from_name("AES_CM_128_HMAC_SHA1_8"), std::nullopt);
}

TEST(CryptoAttribute, ReadsTheRfc4568Examples) {
  auto a = read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}|2^20|1:4", kKey1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tag, 1u);
  EXPECT_EQ(a->suite, SrtpSuite::AesCm80);
  ASSERT_EQ(a->key_params.size(), 1u);
  const KeyParam& p = a->key_params[0];
  EXPECT_EQ(p.lifetime, uint64_t{1} << 20);
  EXPECT_EQ(p.mki, (Mki{1, 4}));
  EXPECT_EQ(as_text(p.key.key()), "YS___semctl () {");
  EXPECT_EQ(as_text(p.key.salt()), "\t220;}\n}\nunles");

  auto two = read_crypto(fmt::format("2 F8_128_HMAC_SHA1_80 inline:{}|2^20|1:4;inline:{}|2^20|2:4", kKey2, kKey3));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->key_params.size(), 2u);
  EXPECT_EQ(two->suite, SrtpSuite::AesF8);
  EXPECT_EQ(two->key_params[1].mki, (Mki{2, 4}));

  // Lifetime omitted, MKI 1066 of 4 bytes.
  auto mki = read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}|1066:4", kKey4));
  ASSERT_TRUE(mki);
  EXPECT_EQ(mki->key_params[0].lifetime, std::nullopt);
  EXPECT_EQ(mki->key_params[0].mki, (Mki{1066, 4}));

  // FEC_ORDER is a session parameter this stack does not take: the line does not read.
  EXPECT_FALSE(read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}|2^20|1:4 FEC_ORDER=FEC_SRTP", kKey1)));
}

TEST(CryptoAttribute, SessionParameters) {
  auto a = read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{} KDR=24 unencrypted_srtp UNENCRYPTED_SRTCP "
                            "UNAUTHENTICATED_SRTP wsh=64 -ext",
                            kKey1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->session_params.kdr, uint8_t{24});
  EXPECT_EQ(a->session_params.wsh, uint32_t{64});
  EXPECT_TRUE(a->session_params.unencrypted_srtp);
  EXPECT_TRUE(a->session_params.unencrypted_srtcp);
  EXPECT_TRUE(a->session_params.unauthenticated_srtp);
  for (const char* bad : {"KDR=25", "WSH=63", "KDR=", "WSH=4294967296", "FEC_KEY=x", "UNENCRYPTED"})
    EXPECT_FALSE(read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{} {}", kKey1, bad))) << bad;
  // Written back in the writer's order.
  auto w = read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{} WSH=128 UNENCRYPTED_SRTP", kKey1));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->to_value().to_value(), fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{} UNENCRYPTED_SRTP WSH=128", kKey1));
}

TEST(CryptoAttribute, TagsSuitesAndKeys) {
  auto line = [](std::string_view tag, std::string_view suite, std::string_view key) {
    return read_crypto(fmt::format("{} {} inline:{}", tag, suite, key));
  };
  EXPECT_TRUE(line("0", "AES_CM_128_HMAC_SHA1_80", kKey1));
  EXPECT_TRUE(line("4294967295", "AES_CM_128_HMAC_SHA1_80", kKey1));
  EXPECT_FALSE(line("01", "AES_CM_128_HMAC_SHA1_80", kKey1));
  EXPECT_FALSE(line("+1", "AES_CM_128_HMAC_SHA1_80", kKey1));
  EXPECT_FALSE(line("4294967296", "AES_CM_128_HMAC_SHA1_80", kKey1));
  EXPECT_FALSE(line("1", "NULL_CIPHER", kKey1));
  EXPECT_FALSE(read_crypto("1 AES_CM_128_HMAC_SHA1_80"));
  // Lower-case suite accepted and written back in upper case; INLINE: accepted.
  auto lower = read_crypto(fmt::format("1 aes_cm_128_hmac_sha1_80 INLINE:{}", kKey1));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->to_value().to_value(), fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}", kKey1));
  // The key length must be the suite's key plus salt exactly.
  EXPECT_FALSE(line("1", "AES_256_CM_HMAC_SHA1_80", kKey1));
  EXPECT_TRUE(line("1", "AES_256_CM_HMAC_SHA1_80", key_text(46)));
  EXPECT_FALSE(line("1", "AES_CM_128_HMAC_SHA1_80", key_text(29)));
  EXPECT_FALSE(line("1", "AES_CM_128_HMAC_SHA1_80", key_text(31)));
  std::string gcm = key_text(28);  // 38 characters and two "="
  ASSERT_EQ(gcm.size(), 40u);
  ASSERT_EQ(gcm.substr(38), "==");
  EXPECT_TRUE(line("1", "AEAD_AES_128_GCM", gcm));
  EXPECT_TRUE(line("1", "AEAD_AES_128_GCM", gcm.substr(0, 38)));
  EXPECT_TRUE(line("1", "AEAD_AES_128_GCM", gcm + "=="));
  EXPECT_TRUE(line("1", "AEAD_AES_256_GCM", key_text(44)));
  // Not the alphabet, or low bits set in the last character.
  std::string bad_char = kKey1;
  bad_char[3] = '-';
  EXPECT_FALSE(line("1", "AES_CM_128_HMAC_SHA1_80", bad_char));
  std::string gcm_bits = gcm.substr(0, 37) + "B";  // the last character's unused bits not zero
  EXPECT_FALSE(line("1", "AEAD_AES_128_GCM", gcm_bits));
  EXPECT_FALSE(read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 outline:{}", kKey1)));
}

TEST(CryptoAttribute, LifetimesAndMkis) {
  auto with = [](std::string_view extra) {
    return read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}{}", kKey1, extra));
  };
  EXPECT_EQ(with("|2^31")->key_params[0].lifetime, uint64_t{1} << 31);
  EXPECT_EQ(with("|2^0")->key_params[0].lifetime, uint64_t{1});
  EXPECT_EQ(with("|2147483648")->key_params[0].lifetime, uint64_t{2147483648});
  EXPECT_EQ(with("|+1066")->key_params[0].lifetime, uint64_t{1066});
  for (const char* bad : {"|2^32", "|2^01", "|2^", "|2147483649", "|0", "|0100", "|+", "|", "|1:4|2^20", "|1:0",
                          "|1:129", "|01:4", "|1:04", "|2^20|2^20", "|1:4|2:4", "|x", ";"})
    EXPECT_FALSE(with(bad)) << bad;
  auto ok = with("|2^20|1:4");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key_params[0].mki, (Mki{1, 4}));
  EXPECT_EQ(with("|1:128")->key_params[0].mki, (Mki{1, 128}));
  // The MKI value may take all 128 bits, no more.
  auto big = with("|340282366920938463463374607431768211455:16");
  ASSERT_TRUE(big);
  EXPECT_EQ(to_decimal(big->key_params[0].mki->value), "340282366920938463463374607431768211455");
  EXPECT_FALSE(with("|340282366920938463463374607431768211456:16"));
  // With two keys each must carry an MKI.
  EXPECT_FALSE(read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}|1:4;inline:{}", kKey1, kKey2)));
}

TEST(CryptoAttribute, WritesLifetimesAndMkisBack) {
  auto a = CryptoAttribute::make(7, SrtpSuite::AesCm32, SdesKey::make(as_bytes("0123456789abcdef"), as_bytes("0123456789abcd")));
  a.key_params[0].lifetime = 1048576;
  a.key_params[0].mki = Mki{1066, 4};
  a.session_params.kdr = 3;
  auto fields = a.to_value();
  EXPECT_EQ(fields.to_value(),
            "7 AES_CM_128_HMAC_SHA1_32 inline:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNk|2^20|1066:4 KDR=3");
  a.key_params[0].lifetime = 1000;
  a.key_params[0].lifetime = 1;
  EXPECT_NE(a.to_value().to_value().find("|2^0|"), std::string::npos);
  a.key_params[0].lifetime = 1000;
  auto back = CryptoAttribute::read(a.to_value().to_value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(CryptoAttribute::to_attribute(fields),
            Attribute::make("crypto", "7 AES_CM_128_HMAC_SHA1_32 inline:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNk|2^20|1066:4 KDR=3"));
}

TEST(CryptoAttribute, KeysAreRedactedOutsideTheWriter) {
  auto a = read_crypto(fmt::format("1 AES_CM_128_HMAC_SHA1_80 inline:{}|2^20|1:4 KDR=1", kKey1));
  ASSERT_TRUE(a);
  EXPECT_EQ(fmt::format("{}", a->key_params[0].key), "REDACTED");
  EXPECT_EQ(fmt::format("{}", *a), "1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4 KDR=1");
  auto fields = CryptoAttribute::split(fmt::format("2 F8_128_HMAC_SHA1_80 inline:{}|2^20|1:4;inline:{}|2:4", kKey2, kKey3));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fmt::format("{}", *fields), "2 F8_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:4;inline:REDACTED|2:4");
  EXPECT_EQ(fmt::format("{}", fields->key_params), "REDACTED");
}

TEST(SdesKey, ComparesKeyLengthAndBytes) {
  auto a = SdesKey::make(as_bytes("0123456789abcdef"), as_bytes("0123456789abcd"));
  auto b = SdesKey::make(as_bytes("0123456789abcdef"), as_bytes("0123456789abcd"));
  auto c = SdesKey::make(as_bytes("0123456789abcdef0"), as_bytes("123456789abcd"));
  auto d = SdesKey::make(as_bytes("0123456789abcdeX"), as_bytes("0123456789abcd"));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);  // same bytes, other split
  EXPECT_FALSE(a == d);
  EXPECT_EQ(a.key_len(), 16u);
  EXPECT_EQ(a.salt().size(), 14u);
}

}  // namespace
}  // namespace tovrek::core::sdp
