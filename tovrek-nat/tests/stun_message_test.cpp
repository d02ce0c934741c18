// Writing and reading STUN messages: padding, stages, every parse failure, the
// integrity window, unknown attributes and the first-byte demultiplexer.
#include <gtest/gtest.h>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

namespace tovrek::nat {
namespace {

using test::hex;
using test::tid;
using E = StunParseError;

StunWriter request() { return StunWriter(StunClass::Request, kMethodBinding, tid(7)); }

TEST(StunWriter, HeaderAndMessageTypes) {
  EXPECT_EQ(stun_message_type(StunClass::Request, 1), 0x0001);
  EXPECT_EQ(stun_message_type(StunClass::Indication, 1), 0x0011);
  EXPECT_EQ(stun_message_type(StunClass::SuccessResponse, 1), 0x0101);
  EXPECT_EQ(stun_message_type(StunClass::ErrorResponse, 1), 0x0111);
  EXPECT_EQ(stun_message_type(StunClass::Request, 0x0FFF), 0x3EEF);
  EXPECT_EQ(stun_method_of(0x3EEF), 0x0FFF);
  EXPECT_EQ(stun_class_of(0x0111), StunClass::ErrorResponse);
  StunWriter w = request();
  EXPECT_EQ(hex_lower(w.bytes()), "000100002112a442070707070707070707070707");
  EXPECT_GE(w.bytes().capacity(), 84u);
}

TEST(StunWriter, PadsValuesAndCountsPaddingInTheLength) {
  StunWriter w = request();
  ASSERT_TRUE(w.add_attribute(attr::Software, as_bytes("abcde")));
  EXPECT_EQ(w.bytes().size(), 32u);
  EXPECT_EQ(hex_lower(ByteSpan(w.bytes()).subspan(20)), "8022000561626364" "65000000");
  EXPECT_EQ(load_be16(w.bytes().data() + 2), 12);
}

TEST(StunWriter, ErrorCodeAndUnknownAttributes) {
  StunWriter w = request();
  EXPECT_EQ(w.add_error_code(700, "x").error(), StunWriteError::bad_error_code(700));
  EXPECT_EQ(w.add_error_code(299, "x").error(), StunWriteError::bad_error_code(299));
  ASSERT_TRUE(w.add_error_code(420, "unknown attribute"));
  EXPECT_EQ(hex_lower(ByteSpan(w.bytes()).subspan(20)),
            "00090015" "00000414" + hex_lower(as_bytes("unknown attribute")) + "000000");
  std::array<uint16_t, 3> types{0x0002, 0x7fff, 0x0003};
  StunWriter u = request();
  ASSERT_TRUE(u.add_unknown_attributes(types));
  EXPECT_EQ(hex_lower(ByteSpan(u.bytes()).subspan(20)), "000a0006" "00027fff00030000");
}

TEST(StunWriter, StagesKeepIntegrityAndFingerprintLast) {
  StunWriter w = request();
  ASSERT_TRUE(w.add_message_integrity(as_bytes("key")));
  EXPECT_EQ(w.stage(), StunWriter::Stage::AfterIntegrity);
  EXPECT_EQ(w.add_attribute(attr::Username, as_bytes("a")).error(), StunWriteError::attribute_not_allowed(0x0006));
  EXPECT_EQ(w.add_error_code(400, "x").error(), StunWriteError::attribute_not_allowed(0x0009));
  EXPECT_EQ(w.add_unknown_attributes({}).error(), StunWriteError::attribute_not_allowed(0x000A));
  EXPECT_EQ(w.add_message_integrity(as_bytes("key")).error(), StunWriteError::attribute_not_allowed(0x0008));
  EXPECT_EQ(w.add_xor_address(attr::XorMappedAddress, {}).error(), StunWriteError::attribute_not_allowed(0x0020));
  ASSERT_TRUE(w.add_message_integrity_sha256(as_bytes("key")));
  EXPECT_EQ(w.add_message_integrity_sha256(as_bytes("key")).error(), StunWriteError::attribute_not_allowed(0x001C));
  ASSERT_TRUE(w.finish_fingerprint());
  EXPECT_EQ(w.finish_fingerprint().error(), StunWriteError::attribute_not_allowed(0x8028));
  EXPECT_EQ(w.add_attribute(attr::Fingerprint, as_bytes("abcd")).error(),
            StunWriteError::attribute_not_allowed(0x8028));
  // append_attribute ignores the stage.
  EXPECT_TRUE(w.append_attribute(attr::Software, as_bytes("x")));
}

TEST(StunWriter, LengthLimits) {
  StunWriter w = request();
  EXPECT_EQ(w.add_attribute(attr::Data, Bytes(65536, 0)).error(), StunWriteError::attribute_too_long(attr::Data, 65536));
  EXPECT_EQ(w.add_attribute(attr::Data, Bytes(65532, 0)).error(), StunWriteError::message_too_long(65536));
  EXPECT_EQ(w.bytes().size(), 20u);
  ASSERT_TRUE(w.add_attribute(attr::Data, Bytes(65508, 0)));
  EXPECT_EQ(w.bytes().size(), 65532u);
  EXPECT_EQ(w.add_message_integrity(as_bytes("k")).error(), StunWriteError::message_too_long(65536));
  EXPECT_EQ(w.add_message_integrity_sha256(as_bytes("k")).error(), StunWriteError::message_too_long(65548));
  ASSERT_TRUE(w.finish_fingerprint());
  EXPECT_EQ(load_be16(w.bytes().data() + 2), 65520);

  StunWriter full = request();
  ASSERT_TRUE(full.add_attribute(attr::Data, Bytes(65524, 0)));
  EXPECT_EQ(full.finish_fingerprint().error(), StunWriteError::message_too_long(65536));
}

TEST(StunWriter, XorAddressesRoundTrip) {
  for (const char* text : {"192.0.2.1:32853", "[2001:db8::1]:9", "[::ffff:10.0.0.1]:65535"}) {
    SocketAddress a = *SocketAddress::parse(text);
    StunWriter w(StunClass::SuccessResponse, kMethodBinding, tid(0x5a));
    ASSERT_TRUE(w.add_xor_address(attr::XorMappedAddress, a));
    ASSERT_TRUE(w.append_attribute(attr::MappedAddress, encode_address(a)));
    auto m = StunMessage::parse_whole(w.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->xor_mapped_address(), a) << text;
    EXPECT_EQ(m->mapped_address(), a) << text;
  }
}

TEST(StunMessage, EveryHeaderFailure) {
  Bytes base = hex("00010000 2112a442 000000000000000000000000");
  EXPECT_EQ(StunMessage::parse(ByteSpan(base).first(19)).error(), E::too_short(19));
  Bytes not_stun = base;
  not_stun[0] = 0x40;
  EXPECT_EQ(StunMessage::parse(not_stun).error(), E::not_stun());
  not_stun[0] = 0x80;
  EXPECT_EQ(StunMessage::parse(not_stun).error(), E::not_stun());
  Bytes cookie = base;
  cookie[7] = 0x43;
  EXPECT_EQ(StunMessage::parse(cookie).error(), E::bad_cookie(0x2112a443));
  Bytes six = base;
  six[3] = 6;
  six.resize(26);
  EXPECT_EQ(StunMessage::parse(six).error(), E::bad_length(6));
  Bytes eight = base;
  eight[3] = 8;
  eight.resize(24);
  EXPECT_EQ(StunMessage::parse(eight).error(), E::length_mismatch(28, 24));
  Bytes extra = base;
  extra.push_back(0);
  EXPECT_TRUE(StunMessage::parse(extra));
  EXPECT_EQ(StunMessage::parse_whole(extra).error(), E::length_mismatch(20, 21));
}

TEST(StunMessage, AttributeOverruns) {
  // Length 4 holding a header that claims 8 bytes of value.
  Bytes m = hex("00010004 2112a442 000000000000000000000000 80220008");
  EXPECT_EQ(StunMessage::parse(m).error(), E::attribute_overrun(20, 12, 4));
  // A value of 1 byte whose padding runs past the end.
  Bytes pad = hex("00010008 2112a442 000000000000000000000000 00180001 00000000 ");
  pad.resize(28);
  EXPECT_TRUE(StunMessage::parse(pad));
  Bytes cut = hex("00010008 2112a442 000000000000000000000000 00180005 00000000");
  EXPECT_EQ(StunMessage::parse(cut).error(), E::attribute_overrun(20, 12, 8));
}

struct AttributeCase {
  const char* attribute;  // hex of one attribute, padded
  StunParseError expected;
};

TEST(StunMessage, AttributeChecksByType) {
  const AttributeCase cases[] = {
      {"00200008 00030000 00000000", E::bad_address(0x0020)},
      {"00200014 00010000 00000000 00000000 00000000 00000000", E::bad_address(0x0020)},
      {"00010001 00000000", E::bad_address(0x0001)},
      {"80230004 00020000", E::bad_address(0x8023)},
      {"00080010 00000000 00000000 00000000 00000000", E::bad_attribute_length(0x0008, 16)},
      {"00090003 00000400", E::bad_attribute_length(0x0009, 3)},
      {"00090004 00000200", E::bad_error_code(2, 0)},
      {"00090004 00000700", E::bad_error_code(7, 0)},
      {"00090004 00000464", E::bad_error_code(4, 100)},
      {"000a0003 00010000", E::bad_attribute_length(0x000A, 3)},
      {"000c0002 00000000", E::bad_attribute_length(0x000C, 2)},
      {"000d0008 00000000 00000000", E::bad_attribute_length(0x000D, 8)},
      {"00180000", E::bad_attribute_length(0x0018, 0)},
      {"001a0004 00000000", E::bad_attribute_length(0x001A, 4)},
      {"001c000c 00000000 00000000 00000000", E::bad_attribute_length(0x001C, 12)},
      {"001c0012 00000000 00000000 00000000 00000000 00000000", E::bad_attribute_length(0x001C, 18)},
      {"001d0002 00010000", E::bad_attribute_length(0x001D, 2)},
      {"00220004 00000000", E::bad_attribute_length(0x0022, 4)},
      {"00240008 00000000 00000000", E::bad_attribute_length(0x0024, 8)},
      {"00250004 00000000", E::bad_attribute_length(0x0025, 4)},
      {"80000000", E::bad_attribute_length(0x8000, 0)},
      {"80010002 00000000", E::bad_attribute_length(0x8001, 2)},
      {"80040004 00000000", E::bad_attribute_length(0x8004, 4)},
      {"80280008 00000000 00000000", E::bad_attribute_length(0x8028, 8)},
      {"80290004 00000000", E::bad_attribute_length(0x8029, 4)},
      {"802a0010 00000000 00000000 00000000 00000000", E::bad_attribute_length(0x802A, 16)},
  };
  for (const AttributeCase& c : cases) {
    Bytes attribute = hex(c.attribute);
    Bytes m = hex("00010000 2112a442 000000000000000000000000");
    store_be16(m.data() + 2, static_cast<uint16_t>(attribute.size()));
    m.insert(m.end(), attribute.begin(), attribute.end());
    auto parsed = StunMessage::parse(m);
    ASSERT_FALSE(parsed) << c.attribute;
    EXPECT_EQ(parsed.error(), c.expected) << c.attribute;
  }
  // Good forms of the same attributes pass.
  for (const char* good : {"00200008 00010000 00000000", "00090004 00000663", "001c0010 00000000 00000000 00000000 00000000",
                           "80220000", "7fff0001 01000000", "00250000"}) {
    Bytes attribute = hex(good);
    Bytes m = hex("00010000 2112a442 000000000000000000000000");
    store_be16(m.data() + 2, static_cast<uint16_t>(attribute.size()));
    m.insert(m.end(), attribute.begin(), attribute.end());
    EXPECT_TRUE(StunMessage::parse(m)) << good;
  }
}

TEST(StunMessage, IntegrityWindowHidesWhatFollows) {
  StunWriter w = request();
  ASSERT_TRUE(w.add_attribute(attr::Username, as_bytes("a:b")));
  ASSERT_TRUE(w.add_message_integrity(as_bytes("pwd")));
  // After the MAC: a USE-CANDIDATE, a malformed XOR-MAPPED-ADDRESS, then FINGERPRINT.
  ASSERT_TRUE(w.append_attribute(attr::UseCandidate, {}));
  ASSERT_TRUE(w.append_attribute(attr::XorMappedAddress, hex("0003")));
  ASSERT_TRUE(w.append_attribute(0x7000, as_bytes("x")));
  ASSERT_TRUE(w.finish_fingerprint());
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->integrity_kind(), IntegrityKind::Sha1);
  EXPECT_FALSE(m->has_use_candidate());
  EXPECT_FALSE(m->find(attr::XorMappedAddress));
  EXPECT_FALSE(m->unknown_required_attributes());
  EXPECT_TRUE(m->find(attr::Fingerprint));
  EXPECT_EQ(check_fingerprint(*m), IntegrityCheck::Valid);
  EXPECT_EQ(verify_message_integrity_sha1(*m, as_bytes("pwd")), IntegrityCheck::Valid);
}

TEST(StunMessage, Sha256AfterSha1StillCounts) {
  StunWriter w = request();
  ASSERT_TRUE(w.add_message_integrity(as_bytes("pwd")));
  ASSERT_TRUE(w.add_message_integrity_sha256(as_bytes("pwd")));
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->integrity_kind(), IntegrityKind::Sha1);
  EXPECT_TRUE(m->find(attr::MessageIntegritySha256));
  EXPECT_EQ(verify_message_integrity_sha256(*m, as_bytes("pwd")), IntegrityCheck::Valid);

  // SHA-256 first: a MESSAGE-INTEGRITY after it is outside the window.
  StunWriter v = request();
  ASSERT_TRUE(v.add_message_integrity_sha256(as_bytes("pwd")));
  ASSERT_TRUE(v.append_attribute(attr::MessageIntegrity, Bytes(20, 0)));
  auto n = StunMessage::parse_whole(v.bytes());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->integrity_kind(), IntegrityKind::Sha256);
  EXPECT_FALSE(n->find(attr::MessageIntegrity));
  EXPECT_EQ(verify_message_integrity_sha1(*n, as_bytes("pwd")), IntegrityCheck::Absent);
}

TEST(StunMessage, UnknownRequiredAttributes) {
  StunWriter w = request();
  for (uint16_t t = 0x7000; t < 0x700A; ++t) ASSERT_TRUE(w.add_attribute(t, {}));
  ASSERT_TRUE(w.add_attribute(0x0002, {}));
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  auto u = m->unknown_required_attributes();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->count, 8);
  EXPECT_TRUE(u->overflow);
  EXPECT_EQ(u->types[0], 0x7000);
  EXPECT_EQ(u->types[7], 0x7007);

  StunWriter s = request();
  ASSERT_TRUE(s.add_attribute(attr::Software, as_bytes("x")));
  ASSERT_TRUE(s.add_attribute(0x8fff, as_bytes("x")));
  EXPECT_FALSE(StunMessage::parse_whole(s.bytes())->unknown_required_attributes());
}

TEST(StunMessage, ErrorCodeLookup) {
  StunWriter w(StunClass::ErrorResponse, kMethodBinding, tid(1));
  ASSERT_TRUE(w.add_error_code(438, "Stale Nonce"));
  auto m = StunMessage::parse_whole(w.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->error_code()->code, 438);
  EXPECT_EQ(as_text(m->error_code()->reason), "Stale Nonce");
}

TEST(StunMessage, DecodeXorAddressRefusesWrongLengths) {
  EXPECT_FALSE(decode_xor_address(hex("00"), tid(0)));
  EXPECT_FALSE(decode_xor_address(hex("0001 0000 000000"), tid(0)));
  EXPECT_FALSE(decode_xor_address(hex("0002 0000 00000000"), tid(0)));
  EXPECT_FALSE(decode_xor_address(hex("0003 0000 00000000"), tid(0)));
  EXPECT_EQ(to_string(*decode_xor_address(hex("0001 2112 2112a442"), tid(0))), "0.0.0.0:0");
}

TEST(ClassifyDatagram, FirstByteRules) {
  Bytes stun = request().bytes();
  EXPECT_EQ(classify_datagram(stun), DatagramKind::Stun);
  Bytes odd = stun;
  odd[3] = 2;
  EXPECT_EQ(classify_datagram(odd), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(ByteSpan(stun).first(19)), DatagramKind::Other);
  Bytes bad_cookie = stun;
  bad_cookie[4] = 0;
  EXPECT_EQ(classify_datagram(bad_cookie), DatagramKind::Other);
  EXPECT_EQ(classify_datagram({}), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(hex("16fefd")), DatagramKind::Dtls);
  EXPECT_EQ(classify_datagram(hex("14")), DatagramKind::Dtls);
  EXPECT_EQ(classify_datagram(hex("3f")), DatagramKind::Dtls);
  EXPECT_EQ(classify_datagram(hex("80")), DatagramKind::Rtp);
  EXPECT_EQ(classify_datagram(hex("bf")), DatagramKind::Rtp);
  EXPECT_EQ(classify_datagram(hex("40")), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(hex("c0")), DatagramKind::Other);
  EXPECT_EQ(classify_datagram(hex("13")), DatagramKind::Other);
}

}  // namespace
}  // namespace tovrek::nat
