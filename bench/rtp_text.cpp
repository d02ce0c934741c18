// Cost of one real-time text packet each way: a redundant sender's packet
// built and written, and the same packet received, reordered and decoded.
#include <benchmark/benchmark.h>

#include <vector>

#include "tovrek-rtp/text/text_state.hpp"

using namespace tovrek;
using namespace tovrek::rtp;

namespace {

// Sender and receiver are both created from these params. The 100 and 98 given to for_call must
// equal the receiving payload types, or the receiver could not tell the packets apart.
TextState::Params params() {
  TextState::Params p;
  p.sending = TextSettings::for_call(false, 0, true, 100, 98);
  p.sending.cps_limit = false;
  p.receiving.redundancy = true;
  p.receiving.red_payload_type = 100;
  p.receiving.t140_payload_type = 98;
  p.far_end = *SocketAddress::parse("192.0.2.1:5000");
  return p;
}

// 52 characters in 56 UTF-8 bytes, the accented letters and the euro sign taking more than one
// byte each. At one line per 300 ms that is about 173 characters a second, which is sent with
// cps_limit off.
const std::string kLine = "The quick brown fox jumps over the lazy dog, \xC3\xA9t\xC3\xA9 \xE2\x82\xAC. ";

void BM_TextSend(benchmark::State& state) {
  auto text = TextState::create(params(), Instant{});
  uint64_t t = 0;
  for (auto _ : state) {
    (void)text->send(kLine);
    t += 300;
    auto out = text->poll(Instant::from_millis(t));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TextSend);

void BM_TextReceive(benchmark::State& state) {
  auto sender = TextState::create(params(), Instant{});
  std::vector<Bytes> packets;
  for (uint64_t i = 0; i < 1024; ++i) {
    (void)sender->send(kLine);
    packets.push_back(sender->poll(Instant::from_millis(300 * (i + 1)))->datagram);
  }
  const SocketAddress from = *SocketAddress::parse("198.51.100.1:4000");
  auto receiver = TextState::create(params(), Instant{});
  size_t i = 0;
  uint64_t t = 0;
  for (auto _ : state) {
    // Every fourth packet lost: recovered from the next one's redundancy.
    if (i % 4 != 3) benchmark::DoNotOptimize(receiver->receive(packets[i], from, Instant::from_millis(t)));
    while (auto event = receiver->pop_event()) benchmark::DoNotOptimize(event);
    // The packets start over here, so a fresh receiver takes them as a new stream. Packet 1023 is
    // itself a lost one and has no successor to recover it.
    if (++i == packets.size()) {
      i = 0;
      receiver = TextState::create(params(), Instant{});
    }
    t += 300;
  }
}
BENCHMARK(BM_TextReceive);

}  // namespace
