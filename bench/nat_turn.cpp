// The relay's hot paths: framing an outgoing datagram for a bound channel or
// as a Send indication, and taking a received ChannelData message or Data
// indication apart.
#include <benchmark/benchmark.h>

#include "testing/stun_answer.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/turn/client.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

// The TURN server the client is taken through its allocation with.
const tovrek::testing::TurnServerAnswers kServer{.realm = "bench.test"};

const SocketAddress kPeer(IpAddress::v4({203, 0, 113, 5}), 7000);
const SocketAddress kOther(IpAddress::v4({203, 0, 113, 6}), 7000);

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
    client.receive(kServer.challenge(*client.poll_transmit()), t0);
    fill();
    LongTermKey key = long_term_key(as_bytes("alice"), as_bytes("bench.test"), as_bytes("secret"), PasswordAlgorithm::Md5);
    client.receive(kServer.success(*client.poll_transmit(), key), t0);
    fill();
    (void)client.bind_channel(kPeer, t0);
    client.want_permission(kOther.ip(), t0);
    while (auto b = client.poll_transmit()) {
      client.receive(kServer.success(*b, key), t0);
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
