#include <gtest/gtest.h>

#include <string>

#include "testing/hex.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-identity/der/reader.hpp"
#include "tovrek-identity/der/writer.hpp"

namespace tovrek::identity::der {
namespace {

using tovrek::testing::hex;

TEST(Der, ReadsElementsAndConstructedTypes) {
  DerWriter w;
  w.sequence([](DerWriter& s) {
    s.boolean(true).integer(-129).unsigned_integer(hex("00ff")).bit_string(hex("a0"), 5).octet_string(hex("0102"));
    s.null().oid(*ObjectIdentifier::from_text("1.2.840.10045.3.1.7"));
    s.element(tags::Ia5String, as_bytes("tel")).element(tags::UtcTime, as_bytes("491231235959Z"));
    s.element(tags::GeneralizedTime, as_bytes("19700101000000Z"));
    s.element(Tag::context(40, false), hex("07"));
  });
  EXPECT_EQ(hex_lower(w.bytes()).substr(0, 18), "30480101ff0202ff7f");
  DerReader top(w.bytes());
  auto seq = top.read_sequence();
  ASSERT_TRUE(seq);
  EXPECT_TRUE(top.finish());
  EXPECT_EQ(seq->read_boolean(), true);
  EXPECT_EQ(seq->read_signed(), -129);
  EXPECT_EQ(seq->read_unsigned(), 255u);
  auto bits = seq->read_bit_string();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->unused_bits, 5);
  EXPECT_EQ(bits->bytes, hex("a0"));
  auto octets = seq->read_octet_string();
  ASSERT_TRUE(octets);
  EXPECT_EQ(Bytes(octets->begin(), octets->end()), hex("0102"));
  EXPECT_TRUE(seq->read_null());
  EXPECT_EQ(seq->read_oid()->text(), "1.2.840.10045.3.1.7");
  EXPECT_EQ(as_text(*seq->read_string(tags::Ia5String)), "tel");
  EXPECT_EQ(seq->read_time(), 2524607999u);
  EXPECT_EQ(seq->read_time(), 0u);
  auto high = seq->read(Tag::context(40, false));
  ASSERT_TRUE(high);
  EXPECT_EQ(hex_lower(high->encoded), "9f280107");
  EXPECT_TRUE(seq->finish());
}

TEST(Der, LongLengthsAreMinimal) {
  DerWriter w;
  w.octet_string(Bytes(200, 0xAB));
  EXPECT_EQ(hex_lower(ByteSpan(w.bytes()).first(3)), "0481c8");
  EXPECT_TRUE(read_single(w.bytes()));
  DerWriter big;
  big.octet_string(Bytes(300, 0));
  EXPECT_EQ(hex_lower(ByteSpan(big.bytes()).first(4)), "0482012c");
  EXPECT_TRUE(read_single(big.bytes()));
}

struct Refusal {
  std::string hex;
  DerError error;
  const char* text;
};

// Each refusal of the reader, with its text, on the smallest input that shows it.
TEST(Der, EveryRefusalHasItsText) {
  const Refusal cases[] = {
      {"0403aabb", DerError::Truncated, "the DER input ends inside an element"},
      {"1f1e00", DerError::BadTag, "a DER tag number is not minimally encoded"},
      {"3080", DerError::IndefiniteLength, "an indefinite DER length"},
      {"04850000000001", DerError::LengthTooLong, "a DER length of more octets than this reader takes"},
      {"04817f" + std::string(254, 'a'), DerError::NonMinimalLength,
       "a DER length that is not minimally encoded"},
      {"0500ff", DerError::TrailingData, "data after the last DER element"},
  };
  for (const Refusal& c : cases) {
    auto r = read_single(hex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.error) << c.hex;
    EXPECT_EQ(to_string(r.error()), c.text);
  }
  EXPECT_EQ(read_single(hex("0482000100")).error(), DerError::NonMinimalLength);

  struct Typed {
    const char* hex;
    DerError (*read)(DerReader&);
    DerError error;
    const char* text;
  };
  const Typed typed[] = {
      {"0500", [](DerReader& r) { return r.read_boolean().error(); }, DerError::UnexpectedTag,
       "an unexpected DER tag"},
      {"010101", [](DerReader& r) { return r.read_boolean().error(); }, DerError::BadBoolean,
       "a DER BOOLEAN that is not 00 or FF"},
      {"02020001", [](DerReader& r) { return r.read_integer_bytes().error(); }, DerError::BadInteger,
       "a DER INTEGER that is empty or not minimally encoded"},
      {"0200", [](DerReader& r) { return r.read_integer_bytes().error(); }, DerError::BadInteger,
       "a DER INTEGER that is empty or not minimally encoded"},
      {"0202ff80", [](DerReader& r) { return r.read_integer_bytes().error(); }, DerError::BadInteger,
       "a DER INTEGER that is empty or not minimally encoded"},
      {"020180", [](DerReader& r) { return r.read_unsigned().error(); }, DerError::IntegerOutOfRange,
       "a DER INTEGER outside the range wanted"},
      {"0301", [](DerReader& r) { return r.read_bit_string().error(); }, DerError::Truncated,
       "the DER input ends inside an element"},
      {"030108", [](DerReader& r) { return r.read_bit_string().error(); }, DerError::BadBitString,
       "a malformed DER BIT STRING"},
      {"030208ff", [](DerReader& r) { return r.read_bit_string().error(); }, DerError::BadBitString,
       "a malformed DER BIT STRING"},
      {"0600", [](DerReader& r) { return r.read_oid().error(); }, DerError::BadOid,
       "a malformed DER OBJECT IDENTIFIER"},
      {"0602802a", [](DerReader& r) { return r.read_oid().error(); }, DerError::BadOid,
       "a malformed DER OBJECT IDENTIFIER"},
      {"06032a86", [](DerReader& r) { return r.read_oid().error(); }, DerError::Truncated,
       "the DER input ends inside an element"},
      {"06022a86", [](DerReader& r) { return r.read_oid().error(); }, DerError::BadOid,
       "a malformed DER OBJECT IDENTIFIER"},
      {"160180", [](DerReader& r) { return r.read_string(tags::Ia5String).error(); }, DerError::BadString,
       "a DER string with characters its type does not allow"},
      {"130140", [](DerReader& r) { return r.read_string(tags::PrintableString).error(); }, DerError::BadString,
       "a DER string with characters its type does not allow"},
      {"0c01ff", [](DerReader& r) { return r.read_string(tags::Utf8String).error(); }, DerError::BadString,
       "a DER string with characters its type does not allow"},
      {"050101", [](DerReader& r) { return r.read_null().error(); }, DerError::BadNull, "a DER NULL with content"},
      {"240404020102", [](DerReader& r) { return r.read_octet_string().error(); }, DerError::UnexpectedTag,
       "an unexpected DER tag"},
  };
  for (const Typed& t : typed) {
    const Bytes in = hex(t.hex);
    DerReader r(in);
    const DerError e = t.read(r);
    EXPECT_EQ(e, t.error) << t.hex;
    EXPECT_EQ(to_string(e), t.text) << t.hex;
  }
}

TEST(Der, NestingDepthIsBounded) {
  Bytes nested = hex("0500");
  for (int i = 0; i < 3; ++i) {
    DerWriter w;
    w.element(tags::Sequence, nested);
    nested = w.take();
  }
  DerReader ok(nested, DerLimits{3, 4});
  auto a = ok.read_sequence();
  auto b = a->read_sequence();
  auto c = b->read_sequence();
  EXPECT_TRUE(c);
  DerReader shallow(nested, DerLimits{2, 4});
  auto d = shallow.read_sequence()->read_sequence();
  ASSERT_TRUE(d);
  auto e = d->read_sequence();
  ASSERT_FALSE(e);
  EXPECT_EQ(to_string(e.error()), "DER elements nested too deeply");
}

TEST(Der, Times) {
  struct Case {
    const char* hex_tag;
    const char* text;
    std::optional<uint64_t> seconds;
  };
  const Case cases[] = {
      {"17", "491231235959Z", 2524607999u},   {"17", "700101000000Z", 0u},
      {"17", "500101000000Z", std::nullopt},  {"17", "000229000000Z", 951782400u},
      {"17", "010229000000Z", std::nullopt},  {"17", "491231235960Z", std::nullopt},
      {"17", "4912312359Z", std::nullopt},    {"17", "491231235959+0000", std::nullopt},
      {"18", "99991231235959Z", 253402300799u}, {"18", "19691231235959Z", std::nullopt},
      {"18", "20240101000000.5Z", std::nullopt}, {"18", "2024010100000Z", std::nullopt},
      {"18", "20241301000000Z", std::nullopt}, {"18", "20240100000000Z", std::nullopt},
      {"18", "20240101240000Z", std::nullopt}, {"18", "2024-101000000Z", std::nullopt},
  };
  for (const Case& c : cases) {
    DerWriter w;
    w.element(Tag::universal(static_cast<uint32_t>(std::stoi(c.hex_tag, nullptr, 16))), as_bytes(c.text));
    DerReader r(w.bytes());
    auto t = r.read_time();
    if (c.seconds) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error(), DerError::BadTime) << c.text;
    }
  }
}

TEST(Der, ObjectIdentifiers) {
  auto oid = ObjectIdentifier::from_text("1.3.6.1.5.5.7.1.26");
  ASSERT_TRUE(oid);
  EXPECT_EQ(hex_lower(oid->content()), "2b060105050701" "1a");
  EXPECT_EQ(*oid, oids::tn_auth_list());
  EXPECT_EQ(hex_lower(oids::prime256v1().content()), "2a8648ce3d030107");
  EXPECT_EQ(hex_lower(oids::ecdsa_with_sha256().content()), "2a8648ce3d040302");
  EXPECT_EQ(hex_lower(oids::ec_public_key().content()), "2a8648ce3d0201");
  EXPECT_EQ(hex_lower(oids::basic_constraints().content()), "551d13");
  EXPECT_EQ(hex_lower(oids::key_usage().content()), "551d0f");
  EXPECT_EQ(ObjectIdentifier::from_text("2.999.1")->text(), "2.999.1");
  EXPECT_EQ(to_string(*ObjectIdentifier::from_content(hex("883703"))), "2.999.3");
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b"}) EXPECT_FALSE(ObjectIdentifier::from_text(bad));
}

}  // namespace
}  // namespace tovrek::identity::der
