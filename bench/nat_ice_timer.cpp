// The agent's deadline and an idle timer step while 1, 100 or 10,000 checks
// are outstanding: the peer never answers, so every paced check stays in
// flight, and the step is taken at an instant at which nothing is due.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ice_transaction_ids.hpp"
#include "tovrek-nat/ice/full/agent.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::nat;

constexpr Duration kPacing = Duration::from_millis(5);

// A controlling agent with one host candidate and `pairs` silent remote
// candidates of distinct foundations, stepped until every pair's check left.
struct Busy {
  IceAgent agent;
  Instant now;
};

Busy busy(uint64_t pairs) {
  IceConfig config;
  config.ta = kPacing;
  config.max_pairs = pairs;
  config.max_remote_candidates = pairs;
  auto created = IceAgent::create(std::move(config), *IceCredentials::parse_local("locl", "localpasswordlocalpassword"),
                                  IceRole::Controlling, 7);
  IceAgent agent = std::move(*created);
  std::vector<HostAddress> hosts{{1, *SocketAddress::parse("192.0.2.1:5000")}};
  (void)agent.add_stream(hosts);
  Instant now = Instant::from_millis(1000);
  uint64_t ids = 0;
  bench::fill_transaction_ids(agent, ids);
  (void)agent.start_gathering(now);

  RemoteIceDescription d;
  d.ufrag = "peer";
  d.pwd = SecretBytes(std::string_view("peerpasswordpeerpassword"));
  d.pacing = kPacing;
  for (uint64_t i = 0; i < pairs; ++i) {
    const std::string address = "10." + std::to_string(i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                                std::to_string(i % 250 + 1) + ":6000";
    d.candidates.push_back(SdpCandidate{.foundation = "f" + std::to_string(i),
                                        .component = 1,
                                        .priority = static_cast<uint32_t>(2000000000 - i),
                                        .address = *SocketAddress::parse(address),
                                        .kind = CandidateType::Host,
                                        .related_address = std::nullopt});
  }
  (void)agent.set_remote_description(0, d, now);

  const Instant end = now + kPacing * (pairs + 2);
  while (true) {
    bench::fill_transaction_ids(agent, ids);
    auto due = agent.poll_timeout();
    if (!due || *due > end) break;
    if (*due > now) now = *due;
    agent.handle_timeout(now);
    while (agent.poll_transmit()) {
    }
    while (agent.poll_event()) {
    }
  }
  return Busy{std::move(agent), now};
}

void BM_PollTimeout(benchmark::State& state) {
  Busy b = busy(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(b.agent.poll_timeout());
}
BENCHMARK(BM_PollTimeout)->Arg(1)->Arg(100)->Arg(10000);

void BM_IdleHandleTimeout(benchmark::State& state) {
  Busy b = busy(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    b.agent.handle_timeout(b.now);
    benchmark::ClobberMemory();
  }
  if (b.agent.poll_transmit()) state.SkipWithError("the idle step sent something");
}
BENCHMARK(BM_IdleHandleTimeout)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
