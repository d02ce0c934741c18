#include "testing/dtls_flood.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include "tovrek-dtls/self_signed.hpp"

namespace tovrek::testing {
namespace {

constexpr Duration kHelloEvery = Duration::from_millis(10);

std::array<uint8_t, 32> flood_seed() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5a);
  return seed;
}

}  // namespace

DtlsHelloFlood::DtlsHelloFlood(SocketAddress target, std::optional<dtls::Fingerprint> server)
    : target_(target), server_(std::move(server)), entropy_(flood_seed()) {
  for (int tries = 0; tries < 32 && !key_; ++tries) {
    const auto scalar = entropy_.draw();
    if (auto key = crypto::P256PrivateKey::from_scalar(scalar)) key_ = std::move(*key);
  }
  if (!key_) throw std::runtime_error("the flood has no key");
  const uint8_t serial[] = {7};
  auto certificate = dtls::self_signed_certificate(*key_, serial, {0, 4102444800}, "stranger");
  if (!certificate) throw std::runtime_error("the flood has no certificate");
  certificate_ = std::move(*certificate);
}

void DtlsHelloFlood::start(Instant now) {
  const dtls::Fingerprint expected = server_.value_or(dtls::certificate_fingerprint_sha256(certificate_));
  auto made = dtls::DtlsEndpoint::create(dtls::HandshakeRole::Client, certificate_, *key_, {expected}, {8, 7, 1, 2},
                                         entropy_);
  if (!made) throw std::runtime_error("the flood's client could not be made");
  client_ = std::move(*made);
  if (!client_->start(now)) throw std::runtime_error("the flood's client did not start");
  ++hellos_;
  last_hello_ = now;
  send_queued();
}

void DtlsHelloFlood::send_queued() {
  while (auto datagram = client_->poll_transmit()) socket_.send_to(target_, *datagram);
}

void DtlsHelloFlood::turn(Instant now) {
  if (!last_hello_ || !(now < *last_hello_ + kHelloEvery)) start(now);
  while (auto got = socket_.receive(std::chrono::milliseconds(0))) {
    if (!server_) continue;
    client_->receive(got->data, now);
    send_queued();
  }
}

}  // namespace tovrek::testing
