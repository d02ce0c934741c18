// One connectivity-check round of a pair: the paced check leaves one agent,
// the other authenticates and answers it, and the first matches the response,
// verifies it and records the valid pair.
#include <benchmark/benchmark.h>

#include "bench/ice_transaction_ids.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::nat;

const SocketAddress kA = *SocketAddress::parse("192.0.2.1:5000");
const SocketAddress kB = *SocketAddress::parse("198.51.100.2:6000");

IceAgent make(IceRole role, const SocketAddress& host, std::string_view ufrag, std::string_view pwd) {
  auto agent = IceAgent::create(IceConfig{}, IceCredentials::make(ufrag, as_bytes(pwd)), role, role == IceRole::Controlling ? 2 : 1);
  std::vector<HostAddress> hosts{{1, host}};
  (void)agent->add_stream(hosts);
  return std::move(*agent);
}

RemoteIceDescription describe(const IceAgent& agent) {
  RemoteIceDescription d;
  d.ufrag = record(agent).local_credentials.ufrag;
  d.pwd = SecretBytes(record(agent).local_credentials.pwd.span());
  d.candidates = agent.local_candidates(0);
  return d;
}

void BM_CheckRound(benchmark::State& state) {
  // The checking side is controlled, so its successes never nominate and the
  // same pair can be checked again and again.
  IceAgent a = make(IceRole::Controlled, kA, "afrag", "apasswordapasswordapass");
  IceAgent b = make(IceRole::Controlling, kB, "bfrag", "bpasswordbpasswordbpass");
  uint64_t ids = 0;
  Instant now = Instant::from_millis(1000);
  bench::fill_transaction_ids(a, ids);
  bench::fill_transaction_ids(b, ids);
  (void)a.start_gathering(now);
  (void)b.start_gathering(now);
  (void)a.set_remote_description(0, describe(b), now);
  (void)b.set_remote_description(0, describe(a), now);
  while (a.poll_transmit()) {
  }
  while (b.poll_transmit()) {
  }
  for (auto _ : state) {
    now = now + Duration::from_millis(1);
    IceAgentBuilder(a).pair_state(0, PairState::Waiting);
    record(a).streams[0].triggered = {record(a).check_list.front().id};
    record(a).next_check_at = now;
    a.handle_timeout(now);
    auto request = a.poll_transmit();
    if (!request) {
      state.SkipWithError("no check was sent");
      break;
    }
    b.receive(kB, kA, request->bytes, now);
    auto response = b.poll_transmit();
    if (!response) {
      state.SkipWithError("no response");
      break;
    }
    a.receive(kA, kB, response->bytes, now);
    while (a.poll_transmit()) {
    }
    while (b.poll_transmit()) {
    }
    while (a.poll_event()) {
    }
    while (b.poll_event()) {
    }
    record(b).streams[0].triggered.clear();
    bench::fill_transaction_ids(a, ids);
    bench::fill_transaction_ids(b, ids);
    benchmark::DoNotOptimize(record(a).valid_list.size());
  }
  if (record(a).check_list.front().state != PairState::Succeeded) state.SkipWithError("the check did not succeed");
}
BENCHMARK(BM_CheckRound);

}  // namespace
