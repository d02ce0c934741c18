// A real handshake between a client and a server endpoint whose datagrams the
// input drops, corrupts, truncates or repeats: reaches every state of both
// roles with messages that are nearly right, signatures included.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tovrek-dtls/der_writer.hpp"
#include "tovrek-dtls/endpoint.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

namespace {

crypto::P256PrivateKey key(uint8_t n) {
  std::array<uint8_t, 32> s{};
  s[0] = 0x21;
  s[31] = n;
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

struct Input {
  ByteSpan rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::P256PrivateKey ck = key(1), sk = key(2);
  static const Bytes ccert = certificate(ck), scert = certificate(sk);
  Input in{ByteSpan(data, size)};
  uint8_t setup = in.byte();
  std::array<uint8_t, 32> seed{};
  seed[0] = in.byte();
  crypto::Entropy cgen(seed), sgen(seed);
  auto cc = DtlsConfig::make(HandshakeRole::Client, ccert, ck, {certificate_fingerprint_sha256(scert)});
  auto sc = DtlsConfig::make(HandshakeRole::Server, scert, sk, {certificate_fingerprint_sha256(ccert)});
  static const std::vector<uint16_t> kProfiles[] = {{8, 7, 1, 2}, {1}, {2, 7}, {8}};
  cc.srtp_profiles = kProfiles[setup & 3];
  sc.cookie_exchange = (setup & 4) != 0;
  cc.mtu = (setup & 8) ? 200 : 1200;
  auto c = DtlsEndpoint::create(std::move(cc), cgen);
  auto s = DtlsEndpoint::create(std::move(sc), sgen);
  if (!c || !s) __builtin_trap();
  const SocketAddress from(IpAddress::v4({192, 0, 2, 1}), 5004);
  uint64_t now = 0;
  (void)(*c)->start(Instant::from_millis(now));
  for (int step = 0; step < 200 && !in.rest.empty(); ++step) {
    bool to_server = (step & 1) == 0;
    DtlsEndpoint& sender = to_server ? **c : **s;
    while (auto d = sender.poll_transmit()) {
      uint8_t op = in.byte();
      Bytes datagram = std::move(*d);
      if (op >= 0xC0 && !datagram.empty()) {
        size_t at = (size_t{in.byte()} << 8 | in.byte()) % datagram.size();
        if (op & 1)
          datagram.resize(at);
        else
          datagram[at] ^= in.byte() | 1;
      } else if (op >= 0x80) {
        continue;  // lost
      }
      int copies = op == 0x7F ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        if (to_server)
          (*s)->receive(datagram, from, Instant::from_millis(now));
        else
          (*c)->receive(datagram, Instant::from_millis(now));
      }
    }
    now += 100 + in.byte() * 20;
    (*c)->handle_timeout(Instant::from_millis(now));
    (*s)->handle_timeout(Instant::from_millis(now));
    while ((*c)->poll_event()) {
    }
    while ((*s)->poll_event()) {
    }
  }
  return 0;
}
