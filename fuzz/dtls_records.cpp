// Datagrams into DTLS endpoints of both roles: the record walk, the early
// record stash, alerts and the handshake fragment path with reassembly.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/self_signed.hpp"

using namespace tovrek;
using namespace tovrek::dtls;

namespace {

crypto::P256PrivateKey key() {
  std::array<uint8_t, 32> s{};
  s[31] = 3;
  return *crypto::P256PrivateKey::from_scalar(s);
}

Bytes certificate(const crypto::P256PrivateKey& k) {
  static constexpr uint8_t kSerial[] = {1};
  auto cert = self_signed_certificate(k, kSerial, {0, 1}, "fuzz");
  if (!cert) __builtin_trap();
  return *cert;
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
