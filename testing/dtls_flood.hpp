#pragma once
// A stranger on another port of a DTLS peer's address, for the tests of who
// keys a call: from a UDP socket of its own on 127.0.0.1 it sends a fresh
// ClientHello every 10 ms toward the call's media socket and, when it
// answers, returns the cookie it is given and carries each handshake on
// with a certificate of its own, which no description names.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "testing/sockets.hpp"
#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-dtls/endpoint.hpp"
#include "tovrek-dtls/fingerprint.hpp"

namespace tovrek::testing {

class DtlsHelloFlood {
 public:
  // Only hellos; or answering, with `server` the fingerprint of the
  // certificate the target presents.
  explicit DtlsHelloFlood(SocketAddress target, std::optional<dtls::Fingerprint> server = std::nullopt);

  SocketAddress local() const { return socket_.local(); }
  // Sends a new hello once 10 ms passed since the last, and answers what
  // came back, never waiting.
  void turn(Instant now);
  size_t hellos() const { return hellos_; }

 private:
  void start(Instant now);
  void send_queued();

  UdpSocket socket_;
  SocketAddress target_;
  std::optional<dtls::Fingerprint> server_;
  crypto::Entropy entropy_;
  Bytes certificate_;
  std::optional<crypto::P256PrivateKey> key_;
  std::unique_ptr<dtls::DtlsEndpoint> client_;
  std::optional<Instant> last_hello_;
  size_t hellos_ = 0;
};

}  // namespace tovrek::testing
