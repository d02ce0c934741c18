// The relay's hot paths: framing an outgoing datagram for a bound channel or
// as a Send indication, and taking a received ChannelData message or Data
// indication apart.
#include <benchmark/benchmark.h>

#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/turn/client.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

const SocketAddress kPeer(IpAddress::v4({203, 0, 113, 5}), 7000);
const SocketAddress kOther(IpAddress::v4({203, 0, 113, 6}), 7000);

Bytes answer(const Bytes& request, StunClass cls, bool challenge, const LongTermKey* key) {
  auto m = StunMessage::parse_whole(request);
  StunWriter w(cls, m->method(), m->transaction_id());
  if (challenge) {
    (void)w.add_error_code(401, "Unauthorized");
    (void)w.add_attribute(attr::Realm, as_bytes("bench.test"));
    (void)w.add_attribute(attr::Nonce, as_bytes("nonce"));
  }
  if (cls == StunClass::SuccessResponse && m->method() == turn_method::Allocate)
    (void)w.add_xor_address(attr::XorRelayedAddress, SocketAddress(IpAddress::v4({192, 0, 2, 50}), 50000));
  if (key) (void)w.add_message_integrity(key->bytes());
  (void)w.finish_fingerprint();
  return w.take();
}

struct Relay {
  TurnClient client{[] {
    TurnSettings s;
    s.username = SecretBytes(std::string_view("alice"));
    s.password = SecretBytes(std::string_view("secret"));
    return s;
  }()};
  uint32_t next = 0;
  void fill() {
    while (client.transaction_id_room() > 0) {
      TransactionId id{};
      store_be32(id.data() + 8, next++);
      client.push_transaction_id(id);
    }
  }
  Relay() {
    Instant t0;
    fill();
    (void)client.allocate(t0);
    client.receive(answer(*client.poll_transmit(), StunClass::ErrorResponse, true, nullptr), t0);
    fill();
    LongTermKey key = long_term_key(as_bytes("alice"), as_bytes("bench.test"), as_bytes("secret"), PasswordAlgorithm::Md5);
    client.receive(answer(*client.poll_transmit(), StunClass::SuccessResponse, false, &key), t0);
    fill();
    (void)client.bind_channel(kPeer, t0);
    client.want_permission(kOther.ip(), t0);
    while (auto b = client.poll_transmit()) {
      client.receive(answer(*b, StunClass::SuccessResponse, false, &key), t0);
      fill();
    }
    while (client.poll_event()) {
    }
  }
};

const Bytes kPayload(172, 0x55);  // a 20 ms G.711 RTP packet

void BM_SendChannelData(benchmark::State& state) {
  Relay r;
  Bytes out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(r.client.send(kPeer, kPayload, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_SendChannelData);

void BM_SendIndication(benchmark::State& state) {
  Relay r;
  Bytes out;
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    r.fill();
    benchmark::DoNotOptimize(r.client.send(kOther, kPayload, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_SendIndication);

void BM_ReceiveChannelData(benchmark::State& state) {
  Relay r;
  Bytes frame;
  (void)r.client.send(kPeer, kPayload, frame);
  for (auto _ : state) benchmark::DoNotOptimize(r.client.receive(frame, Instant()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_ReceiveChannelData);

void BM_ReceiveDataIndication(benchmark::State& state) {
  Relay r;
  TransactionId id{};
  StunWriter w(StunClass::Indication, turn_method::Data, id);
  (void)w.add_xor_address(attr::XorPeerAddress, kOther);
  (void)w.add_attribute(attr::Data, kPayload);
  Bytes indication = w.take();
  for (auto _ : state) benchmark::DoNotOptimize(r.client.receive(indication, Instant()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_ReceiveDataIndication);

}  // namespace
