#include "tovrek-dtls/handshake/messages.hpp"

#include <gtest/gtest.h>

#include "tovrek-base/hex.hpp"
#include "tovrek-dtls/handshake/fragment.hpp"
#include "tovrek-dtls/handshake/reassembly.hpp"

namespace tovrek::dtls {
namespace {

ClientHello sample_client_hello() {
  ClientHello h;
  h.random.fill(0xAA);
  h.cookie = {1, 2, 3};
  h.cipher_suites = {0xC02B, 0xC02F};
  h.compression_methods = {0};
  h.extensions = *build_hello_extensions({8, 7, 1, 2});
  return h;
}

TEST(HandshakeMessages, ClientHelloRoundTripsWithTheClientExtensions) {
  ClientHello h = sample_client_hello();
  Bytes body;
  ASSERT_TRUE(write_client_hello(body, h));
  // The extension block as sent on the wire.
  std::string ext_hex = hex_lower(ByteSpan(body).subspan(2 + 32 + 1 + 4 + 6 + 2));
  EXPECT_EQ(ext_hex,
            "0030"                      // block length
            "000a000400020017"          // supported_groups secp256r1
            "000b00020100"              // ec_point_formats uncompressed
            "000d0006000404030401"      // signature_algorithms
            "000e000b0008000800070001000200"  // use_srtp 8 7 1 2, empty MKI
            "00170000"                  // extended_master_secret
            "ff01000100");              // renegotiation_info, empty
  auto parsed = parse_handshake_body(kClientHello, body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<ClientHello>(*parsed), h);
  // No extensions at all differs from an empty block.
  h.extensions.reset();
  body.clear();
  ASSERT_TRUE(write_client_hello(body, h));
  EXPECT_FALSE(std::get<ClientHello>(*parse_handshake_body(kClientHello, body)).extensions.has_value());
  h.extensions = HelloExtensions{};
  body.clear();
  ASSERT_TRUE(write_client_hello(body, h));
  auto empty = std::get<ClientHello>(*parse_handshake_body(kClientHello, body));
  ASSERT_TRUE(empty.extensions.has_value());
  EXPECT_TRUE(empty.extensions->empty());
}

TEST(HandshakeMessages, OtherBodiesRoundTrip) {
  std::vector<std::pair<uint8_t, HandshakeMessage>> cases;
  ServerHello sh;
  sh.random.fill(3);
  sh.cipher_suite = 0xC02B;
  sh.extensions = HelloExtensions{HelloExtension::use_srtp({7}), HelloExtension::extended_master_secret(),
                                  HelloExtension::unknown(0x1234, {9, 9})};
  cases.emplace_back(kServerHello, sh);
  cases.emplace_back(kHelloVerifyRequest, HelloVerifyRequest{254, 255, Bytes(32, 7)});
  cases.emplace_back(kCertificate, CertificateMessage{{Bytes(300, 1), Bytes{2}}});
  cases.emplace_back(kServerKeyExchange, ServerKeyExchange{3, 23, Bytes(65, 4), 4, 3, Bytes(71, 5)});
  cases.emplace_back(kCertificateRequest, CertificateRequest{{64, 1}, {0x0403, 0x0401}, {Bytes{0x30, 0}}});
  cases.emplace_back(kCertificateVerify, CertificateVerify{4, 3, Bytes(70, 6)});
  cases.emplace_back(kClientKeyExchange, ClientKeyExchange{Bytes(65, 4)});
  for (auto& [type, msg] : cases) {
    Bytes body;
    auto ok = std::visit(
        [&](const auto& m) -> DtlsResult<void> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, ServerHello>) return write_server_hello(body, m);
          if constexpr (std::is_same_v<T, HelloVerifyRequest>) return write_hello_verify_request(body, m);
          if constexpr (std::is_same_v<T, CertificateMessage>) return write_certificate_list(body, m.certificates);
          if constexpr (std::is_same_v<T, ServerKeyExchange>) return write_server_key_exchange(body, m);
          if constexpr (std::is_same_v<T, CertificateRequest>) return write_certificate_request(body, m);
          if constexpr (std::is_same_v<T, CertificateVerify>) return write_certificate_verify(body, m);
          if constexpr (std::is_same_v<T, ClientKeyExchange>) return write_client_key_exchange(body, m);
          return tl::unexpected(DtlsError::Malformed);
        },
        msg);
    ASSERT_TRUE(ok) << int(type);
    auto parsed = parse_handshake_body(type, body);
    ASSERT_TRUE(parsed) << int(type) << " " << to_string(parsed.error());
    EXPECT_EQ(*parsed, msg) << int(type);
  }
}

TEST(HandshakeMessages, ReaderRefusals) {
  Bytes hello;
  ASSERT_TRUE(write_client_hello(hello, sample_client_hello()));
  auto with_extensions = [&](const std::string& block_hex) {
    Bytes b(hello.begin(), hello.begin() + (2 + 32 + 1 + 4 + 6 + 2));
    std::string compact;
    for (char c : block_hex)
      if (c != ' ') compact += c;
    Bytes ext = *hex_decode(compact);
    b.insert(b.end(), ext.begin(), ext.end());
    return parse_handshake_body(kClientHello, b);
  };
  EXPECT_EQ(with_extensions("0012000e00050002000700000e00050002000700").error(), DtlsError::DuplicateExtension);
  EXPECT_EQ(with_extensions("000500170001").error(), DtlsError::Truncated);
  EXPECT_EQ(with_extensions("00050017000100").error(), DtlsError::BadLength);
  EXPECT_EQ(with_extensions("00").error(), DtlsError::Truncated);
  EXPECT_EQ(with_extensions("0005000a000100").error(), DtlsError::Truncated);
  EXPECT_EQ(with_extensions("0006000a00020001").error(), DtlsError::BadLength);
  EXPECT_EQ(with_extensions("0005000b000100").error(), DtlsError::BadLength);
  EXPECT_EQ(with_extensions("0008000e0004000200 07").error(), DtlsError::Truncated);
  EXPECT_EQ(with_extensions("0000 00").error(), DtlsError::TrailingData);
  EXPECT_TRUE(with_extensions("000400120000"));  // an unknown, empty extension

  struct Case {
    uint8_t type;
    std::string hex;
    DtlsError error;
  } cases[] = {
      {kHelloRequest, "00", DtlsError::TrailingData},
      {kServerHelloDone, "00", DtlsError::TrailingData},
      {kFinished, "0000000000000000000000", DtlsError::Truncated},
      {kFinished, "00000000000000000000000000", DtlsError::TrailingData},
      {kCertificate, "0000", DtlsError::Truncated},
      {kCertificate, "000004000000", DtlsError::Truncated},
      {kCertificate, "00000000", DtlsError::TrailingData},
      {kCertificate, "000003000000", DtlsError::BadLength},
      {kServerKeyExchange, "", DtlsError::Truncated},
      {kServerKeyExchange, "010017", DtlsError::Malformed},
      {kServerKeyExchange, "03001700", DtlsError::BadLength},
      {kCertificateRequest, "00", DtlsError::BadLength},
      {kCertificateRequest, "0140000304030", DtlsError::BadLength},
      {kCertificateRequest, "01400003040300", DtlsError::BadLength},
      {kCertificateRequest, "014000020403000400000000", DtlsError::BadLength},
      {kCertificateVerify, "040300", DtlsError::Truncated},
      {kClientKeyExchange, "", DtlsError::Truncated},
      {kClientKeyExchange, "00", DtlsError::BadLength},
      {kHelloVerifyRequest, "fefd", DtlsError::Truncated},
      {4, "", DtlsError::Malformed},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    if (hex.size() % 2) hex.pop_back();  // odd strings are cut to whole bytes
    auto r = parse_handshake_body(c.type, *hex_decode(hex));
    ASSERT_FALSE(r) << int(c.type) << " " << c.hex;
    EXPECT_EQ(r.error(), c.error) << int(c.type) << " " << c.hex;
  }
  Bytes short_hello(34, 0);
  EXPECT_EQ(parse_handshake_body(kClientHello, short_hello).error(), DtlsError::Truncated);
  Bytes long_sid = hello;
  long_sid[34] = 33;
  EXPECT_EQ(parse_handshake_body(kClientHello, long_sid).error(), DtlsError::BadLength);
}

TEST(HandshakeMessages, WritersRefuseAndLeaveOutputUntouched) {
  Bytes out{0xEE};
  ClientHello h = sample_client_hello();
  h.cipher_suites.clear();
  EXPECT_EQ(write_client_hello(out, h).error(), DtlsError::BadLength);
  h = sample_client_hello();
  h.session_id.assign(33, 0);
  EXPECT_EQ(write_client_hello(out, h).error(), DtlsError::BadLength);
  h = sample_client_hello();
  h.compression_methods.clear();
  EXPECT_EQ(write_client_hello(out, h).error(), DtlsError::BadLength);
  EXPECT_EQ(write_certificate_list(out, {Bytes{}}).error(), DtlsError::BadLength);
  EXPECT_EQ(write_client_key_exchange(out, {Bytes(256, 4)}).error(), DtlsError::BadLength);
  EXPECT_EQ(write_server_key_exchange(out, {3, 23, {}, 4, 3, {}}).error(), DtlsError::BadLength);
  EXPECT_EQ(out, Bytes{0xEE});
  HelloExtensions list;
  EXPECT_EQ(push_extension(list, HelloExtension::unknown(14, {})).error(), DtlsError::Malformed);
  ASSERT_TRUE(push_extension(list, HelloExtension::use_srtp({7})));
  EXPECT_EQ(push_extension(list, HelloExtension::use_srtp({8})).error(), DtlsError::DuplicateExtension);
  EXPECT_TRUE(push_extension(list, HelloExtension::unknown(0x4444, {})));
}

TEST(Fragments, CertificateOfTwoAndAHalfKilobytesAtTheDefaultMtu) {
  Bytes body(2500, 0x42);
  auto frags = fragment_handshake_message(kCertificate, 3, body, 1200 - 13);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  EXPECT_EQ((*frags)[0].size(), 1187u);
  EXPECT_EQ((*frags)[1].size(), 1187u);
  EXPECT_EQ((*frags)[2].size(), 162u);
  EXPECT_EQ(hex_lower(ByteSpan((*frags)[1]).first(12)), "0b0009c40003000497000497");
  auto empty = fragment_handshake_message(kServerHelloDone, 4, {}, 100);
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex_lower((*empty)[0]), "0e0000000004000000000000");
  EXPECT_EQ(fragment_handshake_message(kCertificate, 0, body, 12).error(), DtlsError::MtuTooSmall);
  EXPECT_TRUE(fragment_handshake_message(kCertificate, 0, body, 13));
}

HandshakeFragment frag(uint16_t seq, uint32_t length, uint32_t off, ByteSpan data, uint8_t type = kCertificate) {
  return {type, length, seq, off, static_cast<uint32_t>(data.size()), data};
}

TEST(Reassembly, MergesAgreeingPiecesAndRestartsOnDisagreement) {
  ReassemblyBuffer r;
  Bytes body(100);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  ByteSpan b(body);
  EXPECT_EQ(*r.insert(frag(0, 100, 0, b.first(60))), ReassemblyOutcome::Stored);
  EXPECT_EQ(*r.insert(frag(0, 100, 10, b.subspan(10, 20))), ReassemblyOutcome::Stored);  // repeat
  EXPECT_FALSE(r.take_next());
  Bytes wrong(b.begin() + 50, b.end());
  wrong[0] ^= 1;  // disagrees with byte 50
  EXPECT_EQ(*r.insert(frag(0, 100, 50, wrong)), ReassemblyOutcome::Stored);
  EXPECT_EQ(r.held(), 100u);
  EXPECT_EQ(*r.insert(frag(0, 100, 0, b.first(50))), ReassemblyOutcome::Stored);
  auto m = r.take_next();
  ASSERT_TRUE(m);
  Bytes expect(b.begin(), b.begin() + 50);
  expect.insert(expect.end(), wrong.begin(), wrong.end());
  EXPECT_EQ(m->body, expect);
  EXPECT_EQ(r.next_expected(), 1);
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(*r.insert(frag(0, 100, 0, b)), ReassemblyOutcome::Old);
}

TEST(Reassembly, WindowLengthAndFragmentLimits) {
  ReassemblyBuffer r;
  Bytes one{1};
  EXPECT_EQ(*r.insert(frag(8, 1, 0, one)), ReassemblyOutcome::Beyond);
  EXPECT_EQ(*r.insert(frag(7, 1, 0, one)), ReassemblyOutcome::Stored);
  Bytes big(16385, 1);
  EXPECT_EQ(r.insert(frag(0, 16385, 0, big)).error(), DtlsError::TooLong);
  EXPECT_EQ(*r.insert(frag(0, 16384, 0, ByteSpan(big).first(16384))), ReassemblyOutcome::Stored);
  ASSERT_TRUE(r.take_next());
  EXPECT_EQ(r.insert(frag(1, 10, 8, Bytes(3, 0))).error(), DtlsError::Malformed);
  HandshakeFragment lying = frag(1, 10, 0, Bytes(3, 0));
  lying.fragment_length = 4;
  EXPECT_EQ(r.insert(lying).error(), DtlsError::Malformed);
  EXPECT_EQ(r.insert(frag(1, 10, 0, {})).error(), DtlsError::Malformed);

  // 33 disjoint pieces: the 33rd is refused, gap fillers still accepted.
  ReassemblyBuffer d;
  Bytes body(200, 9);
  for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(d.insert(frag(0, 200, i * 4, ByteSpan(body).subspan(i * 4, 1))));
  EXPECT_EQ(d.insert(frag(0, 200, 32 * 4, ByteSpan(body).subspan(128, 1))).error(), DtlsError::TooLong);
  EXPECT_TRUE(d.insert(frag(0, 200, 1, ByteSpan(body).subspan(1, 3))));
  EXPECT_TRUE(d.insert(frag(0, 200, 5, ByteSpan(body).subspan(5, 195))));
  EXPECT_TRUE(d.take_next());
}

TEST(Reassembly, BudgetDropsLaterMessagesFirst) {
  ReassemblyBuffer r({16384, 32, 32768, 8});
  Bytes piece(1, 0);
  ASSERT_TRUE(r.insert(frag(3, 16000, 0, piece)));
  ASSERT_TRUE(r.insert(frag(2, 16000, 0, piece)));
  EXPECT_EQ(r.held(), 32000u);
  ASSERT_TRUE(r.insert(frag(1, 16000, 0, piece)));  // drops seq 3
  EXPECT_EQ(r.held(), 32000u);
  EXPECT_EQ(r.pending(), 2u);
  EXPECT_EQ(r.insert(frag(4, 1000, 0, piece)).error(), DtlsError::TooLong);  // nothing later to drop
  EXPECT_EQ(r.held(), 32000u);
}

}  // namespace
}  // namespace tovrek::dtls
