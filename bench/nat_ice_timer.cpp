// The agent's deadline and an idle timer step while 1, 100 or 10,000 checks
// are outstanding: the peer never answers, so every paced check stays in
// flight, and the step is taken at an instant at which nothing is due.
// Then the paced check of a list of 10 or 1,000 pairs whose only Waiting pair
// lies below all the others, which are in progress: each step picks it, times
// its check by the pairs under way and sends it; the pair is then put back to
// Waiting and its check forgotten, so every step finds the same list.
// Then an agent whose 1 or 16 streams completed: its deadline, which takes in
// the consent and keepalive instants of every selected path, and one media
// datagram sent on a path, which moves that path's keepalive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench/ice_transaction_ids.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::nat;

constexpr Duration kPacing = Duration::from_millis(5);

std::optional<Instant> earliest_of(std::optional<Instant> x, std::optional<Instant> y) {
  if (!x) return y;
  if (!y) return x;
  return std::min(*x, *y);
}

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

void BM_PacedCheck(benchmark::State& state) {
  const uint64_t pairs = static_cast<uint64_t>(state.range(0));
  Busy b = busy(pairs);
  IceAgentRecord& r = record(b.agent);
  if (r.check_list.size() != pairs) state.SkipWithError("the list is not whole");
  const size_t last = pairs - 1;
  IceAgentBuilder(b.agent).pair_state(last, PairState::Waiting);
  uint64_t ids = 1u << 30;
  for (auto _ : state) {
    bench::fill_transaction_ids(b.agent, ids);
    r.next_check_at = b.now;
    b.agent.handle_timeout(b.now);
    auto sent = b.agent.poll_transmit();
    if (!sent || sent->bytes.size() < 20) {
      state.SkipWithError("no check left");
      break;
    }
    TransactionId id{};
    std::copy(sent->bytes.begin() + 8, sent->bytes.begin() + 20, id.begin());
    r.checks.take(id);
    IceAgentBuilder(b.agent).pair_state(last, PairState::Waiting);
  }
}
BENCHMARK(BM_PacedCheck)->Arg(10)->Arg(1000);

// Two agents of ours with `streams` streams, run over a loss-free exchange on
// a virtual clock until every stream of both completed.
struct Completed {
  IceAgent a;
  IceAgent b;
  Instant now;
};

IceAgent completed_side(IceRole role, uint64_t streams, uint16_t first_port, std::string_view ufrag,
                        std::string_view pwd) {
  auto created = IceAgent::create(IceConfig{}, IceCredentials::make(ufrag, as_bytes(pwd)), role,
                                  role == IceRole::Controlling ? 2 : 1);
  IceAgent agent = std::move(*created);
  const std::string host = role == IceRole::Controlling ? "192.0.2.1:" : "198.51.100.2:";
  for (uint64_t s = 0; s < streams; ++s) {
    std::vector<HostAddress> hosts{{1, *SocketAddress::parse(host + std::to_string(first_port + 2 * s))}};
    (void)agent.add_stream(hosts);
  }
  return agent;
}

RemoteIceDescription describe(const IceAgent& agent, size_t stream, std::string_view ufrag, std::string_view pwd) {
  RemoteIceDescription d;
  d.ufrag = std::string(ufrag);
  d.pwd = SecretBytes(pwd);
  d.candidates = agent.local_candidates(stream);
  return d;
}

// Hands every queued datagram of `from` to `to`.
void deliver(IceAgent& from, IceAgent& to, Instant now) {
  while (auto t = from.poll_transmit()) to.receive(t->destination, t->source, t->bytes, now);
}

Completed completed(uint64_t streams) {
  Completed c{completed_side(IceRole::Controlling, streams, 5000, "afrag", "apasswordapasswordapass"),
              completed_side(IceRole::Controlled, streams, 6000, "bfrag", "bpasswordbpasswordbpass"),
              Instant::from_millis(1000)};
  uint64_t ids = 0;
  bench::fill_transaction_ids(c.a, ids);
  bench::fill_transaction_ids(c.b, ids);
  (void)c.a.start_gathering(c.now);
  (void)c.b.start_gathering(c.now);
  for (size_t s = 0; s < streams; ++s) {
    (void)c.a.set_remote_description(s, describe(c.b, s, "bfrag", "bpasswordbpasswordbpass"), c.now);
    (void)c.b.set_remote_description(s, describe(c.a, s, "afrag", "apasswordapasswordapass"), c.now);
  }
  bool a_done = false;
  bool b_done = false;
  const Instant give_up = c.now + Duration::from_secs(30);
  for (int round = 0; !(a_done && b_done) && c.now < give_up && round < 100000; ++round) {
    bench::fill_transaction_ids(c.a, ids);
    bench::fill_transaction_ids(c.b, ids);
    deliver(c.a, c.b, c.now);
    deliver(c.b, c.a, c.now);
    while (auto e = c.a.poll_event()) a_done = a_done || e->kind == IceEvent::Kind::Completed;
    while (auto e = c.b.poll_event()) b_done = b_done || e->kind == IceEvent::Kind::Completed;
    auto due = earliest_of(c.a.poll_timeout(), c.b.poll_timeout());
    if (due && *due > c.now) c.now = *due;
    c.a.handle_timeout(c.now);
    c.b.handle_timeout(c.now);
  }
  if (!(a_done && b_done)) std::abort();
  deliver(c.a, c.b, c.now);
  deliver(c.b, c.a, c.now);
  return c;
}

void BM_PollTimeoutCompleted(benchmark::State& state) {
  Completed c = completed(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(c.a.poll_timeout());
}
BENCHMARK(BM_PollTimeoutCompleted)->Arg(1)->Arg(16);

void BM_SendOnSelectedPath(benchmark::State& state) {
  Completed c = completed(static_cast<uint64_t>(state.range(0)));
  const uint8_t payload[172] = {0x80};
  Bytes out;
  out.reserve(sizeof payload);
  for (auto _ : state) {
    out.clear();
    c.now = c.now + Duration::from_millis(20);
    benchmark::DoNotOptimize(c.a.send(0, 1, payload, out, c.now));
  }
}
BENCHMARK(BM_SendOnSelectedPath)->Arg(1)->Arg(16);

}  // namespace
