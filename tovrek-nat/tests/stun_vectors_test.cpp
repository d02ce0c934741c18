// The sample messages of RFC 5769, byte for byte (their padding is spaces).
#include <gtest/gtest.h>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::hex;

const Bytes kSampleRequest = hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");

const Bytes kSampleIpv4Response = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

const Bytes kSampleIpv6Response = hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

const Bytes kSampleLongTermRequest = hex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

const std::string_view kShortTermPassword = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(StunVectors, SampleRequestParsesAndVerifies) {
  auto m = StunMessage::parse_whole(kSampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), kMethodBinding);
  EXPECT_EQ(m->stun_class(), StunClass::Request);
  EXPECT_EQ(m->integrity_kind(), IntegrityKind::Sha1);
  EXPECT_EQ(as_text(*m->username()), "evtj:h6vY");
  auto software = m->find(attr::Software);
  ASSERT_TRUE(software);
  EXPECT_EQ(as_text(software->value), "STUN test client");
  auto priority = m->find(attr::Priority);
  ASSERT_TRUE(priority);
  EXPECT_EQ(load_be32(priority->value.data()), 0x6e0001ffu);
  auto controlled = m->find(attr::IceControlled);
  ASSERT_TRUE(controlled);
  EXPECT_EQ(load_be64(controlled->value.data()), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->unknown_required_attributes());
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes(kShortTermPassword)), IntegrityCheck::Valid);
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes("VOkJxbRl1RmTxUk/WvJxBT")), IntegrityCheck::Invalid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
}

TEST(StunVectors, SampleIpv4ResponseGivesTheMappedAddress) {
  auto m = StunMessage::parse_whole(kSampleIpv4Response);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stun_class(), StunClass::SuccessResponse);
  EXPECT_EQ(to_string(*m->xor_mapped_address()), "192.0.2.1:32853");
  EXPECT_EQ(as_text(m->find(attr::Software)->value), "test vector");
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes(kShortTermPassword)), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
}

TEST(StunVectors, SampleIpv6ResponseGivesTheMappedAddress) {
  auto m = StunMessage::parse_whole(kSampleIpv6Response);
  ASSERT_TRUE(m);
  EXPECT_EQ(to_string(*m->xor_mapped_address()), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes(kShortTermPassword)), IntegrityCheck::Valid);
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
}

TEST(StunVectors, LongTermRequestVerifiesWithTheDerivedKey) {
  auto m = StunMessage::parse_whole(kSampleLongTermRequest);
  ASSERT_TRUE(m);
  // The user name is the UTF-8 of "マトリックス"; the password after SASLprep is "TheMatrIX".
  ByteSpan username = *m->username();
  EXPECT_EQ(hex_lower(username), "e3839ee38388e383aae38383e382afe382b9");
  EXPECT_EQ(as_text(m->find(attr::Realm)->value), "example.org");
  EXPECT_EQ(as_text(m->find(attr::Nonce)->value), "f//499k954d6OL34oL9FSTvy64sA");
  LongTermKey key = long_term_key(username, as_bytes("example.org"), as_bytes("TheMatrIX"), PasswordAlgorithm::Md5);
  EXPECT_EQ(key.bytes().size(), 16u);
  EXPECT_TRUE(verify_message_integrity(*m, key));
  LongTermKey wrong = long_term_key(username, as_bytes("example.org"), as_bytes("TheMatrix"), PasswordAlgorithm::Md5);
  EXPECT_FALSE(verify_message_integrity(*m, wrong));
  // No FINGERPRINT in this sample: absent, which receivers accept.
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Absent);
}

// The writer reproduces the samples' integrity and fingerprint bytes. The
// samples pad SOFTWARE with a space where the writer writes a zero, so that one
// byte is set to the sample's before the MAC is taken.
TEST(StunVectors, WriterReproducesTheIpv4Response) {
  TransactionId id;
  std::copy_n(kSampleIpv4Response.begin() + 8, 12, id.begin());
  StunWriter w(StunClass::SuccessResponse, kMethodBinding, id);
  ASSERT_TRUE(w.append_attribute(attr::Software, as_bytes("test vector")));
  const_cast<Bytes&>(w.bytes())[20 + 4 + 11] = ' ';
  ASSERT_TRUE(w.add_xor_address(attr::XorMappedAddress, *SocketAddress::parse("192.0.2.1:32853")));
  ASSERT_TRUE(w.add_message_integrity(as_bytes(kShortTermPassword)));
  ASSERT_TRUE(w.finish_fingerprint());
  EXPECT_EQ(hex_lower(w.bytes()), hex_lower(kSampleIpv4Response));
}

TEST(StunVectors, WriterReproducesTheIpv6Response) {
  TransactionId id;
  std::copy_n(kSampleIpv6Response.begin() + 8, 12, id.begin());
  StunWriter w(StunClass::SuccessResponse, kMethodBinding, id);
  ASSERT_TRUE(w.append_attribute(attr::Software, as_bytes("test vector")));
  const_cast<Bytes&>(w.bytes())[20 + 4 + 11] = ' ';
  ASSERT_TRUE(w.add_xor_address(attr::XorMappedAddress,
                                *SocketAddress::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853")));
  ASSERT_TRUE(w.add_message_integrity(as_bytes(kShortTermPassword)));
  ASSERT_TRUE(w.finish_fingerprint());
  EXPECT_EQ(hex_lower(w.bytes()), hex_lower(kSampleIpv6Response));
}

}  // namespace
}  // namespace tovrek::nat
