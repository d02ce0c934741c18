// A real handshake between a client and a server endpoint whose datagrams the
// input drops, corrupts, truncates or repeats: reaches every state of both
// roles with messages that are nearly right, signatures included.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/self_signed.hpp"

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
  static constexpr uint8_t kSerial[] = {1};
  auto cert = self_signed_certificate(k, kSerial, {0, 1}, "fuzz");
  if (!cert) __builtin_trap();
  return *cert;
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
