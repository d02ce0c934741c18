// Datagrams into DTLS endpoints of both roles: the record walk, the early
// record stash, alerts and the handshake fragment path with reassembly.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tovrek-dtls/der_writer.hpp"
#include "tovrek-dtls/endpoint.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

namespace {

crypto::P256PrivateKey key() {
  std::array<uint8_t, 32> s{};
  s[31] = 3;
  return *crypto::P256PrivateKey::from_scalar(s);
}

Bytes certificate(const crypto::P256PrivateKey& k) {
  static constexpr uint8_t kEc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  static constexpr uint8_t kP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  Bytes tbs_c, validity, alg, spki_c, tbs, cert_c, cert;
  DerWriter t(tbs_c);
  (void)t.write_integer(Bytes{1});
  (void)t.write_signature_algorithm();
  (void)t.write_common_name("fuzz");
  DerWriter v(validity);
  (void)v.write_time(0);
  (void)v.write_time(1);
  (void)t.write_tlv(0x30, validity);
  (void)t.write_common_name("fuzz");
  DerWriter a(alg);
  (void)a.write_tlv(0x06, kEc);
  (void)a.write_tlv(0x06, kP256);
  DerWriter s(spki_c);
  (void)s.write_tlv(0x30, alg);
  auto point = k.public_key().uncompressed();
  (void)s.write_bit_string(point);
  (void)t.write_tlv(0x30, spki_c);
  (void)DerWriter(tbs).write_tlv(0x30, tbs_c);
  cert_c = tbs;
  DerWriter c(cert_c);
  (void)c.write_signature_algorithm();
  (void)c.write_bit_string(Bytes{0x30, 0x00});
  (void)DerWriter(cert).write_tlv(0x30, cert_c);
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::P256PrivateKey k = key();
  static const Bytes cert = certificate(k);
  if (size < 1) return 0;
  HandshakeRole role = (data[0] & 1) ? HandshakeRole::Server : HandshakeRole::Client;
  std::array<uint8_t, 32> seed{};
  crypto::Entropy gen(seed);
  auto config = DtlsConfig::make(role, cert, k, {certificate_fingerprint_sha256(cert)});
  config.mtu = 50 + (data[0] >> 1);
  auto ep = DtlsEndpoint::create(std::move(config), gen);
  if (!ep) __builtin_trap();
  DtlsEndpoint& e = **ep;
  if (role == HandshakeRole::Client) (void)e.start(Instant::from_millis(0));
  // The rest is a sequence of datagrams, each prefixed with a 16-bit length.
  ByteSpan rest(data + 1, size - 1);
  uint64_t now = 0;
  while (rest.size() >= 2) {
    size_t n = std::min<size_t>(load_be16(rest.data()), rest.size() - 2);
    e.receive(rest.subspan(2, n), Instant::from_millis(now));
    rest = rest.subspan(2 + n);
    now += 300;
    e.handle_timeout(Instant::from_millis(now));
    while (e.poll_transmit()) {
    }
    while (e.poll_event()) {
    }
  }
  if (!rest.empty()) e.receive(rest, Instant::from_millis(now));
  return 0;
}
