// Gathering against coturn's turnserver on loopback: server-reflexive
// candidates from a Binding exchange and from the allocation, a relayed
// candidate, the fallback after a quota refusal, and the allocation given
// back with LIFETIME 0.
//
// The agent is told documentation addresses as its host addresses; the
// loopback socket behind each stands in for a NAT in front of it, so what the
// server sees (127.0.0.1 and the socket's port) is a server-reflexive address.
// A small pump plays the agent's caller and the paced starts of its timer.
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/peers/coturn.hpp"
#include "testing/sockets.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"

namespace tovrek::nat {
namespace {

#ifdef TOVREK_TURNSERVER

using tovrek::testing::Coturn;
using tovrek::testing::Fd;
using tovrek::testing::has_line;
using tovrek::testing::local_port;

sockaddr_in loopback(uint16_t port) { return tovrek::testing::to_sockaddr(tovrek::testing::loopback(port)); }

const IpAddress kLoopback = IpAddress::v4({127, 0, 0, 1});

struct Pump {
  IceAgent agent;
  std::vector<std::unique_ptr<Fd>> sockets;  // one per host base, in base order
  std::vector<SocketAddress> hosts;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint32_t next_id = 1;

  Pump(IceConfig config, size_t bases) : agent(make(with_time(std::move(config)))) {
    std::vector<HostAddress> addresses;
    for (size_t i = 0; i < bases; ++i) {
      sockets.push_back(std::make_unique<Fd>(tovrek::testing::loopback_udp_socket()));
      hosts.emplace_back(IpAddress::v4({192, 0, 2, uint8_t(10 + i)}), local_port(sockets.back()->fd));
      addresses.push_back({1, hosts.back()});
    }
    EXPECT_TRUE(agent.add_stream(addresses));
    fill();
  }
  // A loaded machine must not cut gathering short.
  static IceConfig with_time(IceConfig config) {
    config.gathering_timeout = Duration::from_secs(30);
    return config;
  }
  static IceAgent make(IceConfig config) {
    auto a = IceAgent::create(std::move(config), IceCredentials::make("loca", as_bytes("localpasswordlocalpass")),
                              IceRole::Controlling, 1);
    EXPECT_TRUE(a);
    return std::move(*a);
  }
  Instant now() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(1000) + Duration::from_micros(static_cast<uint64_t>(us.count()));
  }
  TransactionId fresh_id() {
    TransactionId id{};
    store_be32(id.data(), 0x69636567);
    store_be32(id.data() + 8, next_id++);
    return id;
  }
  void fill() {
    while (agent.transaction_id_room() > 0) agent.push_transaction_id(fresh_id());
  }
  TransactionId take_id() {
    TransactionId id = record(agent).transaction_ids.front();
    record(agent).transaction_ids.pop_front();
    return id;
  }
  size_t base_of(const SocketAddress& source) const {
    return static_cast<size_t>(std::find(hosts.begin(), hosts.end(), source) - hosts.begin());
  }
  void flush() {
    while (auto t = agent.poll_transmit()) {
      size_t b = base_of(t->source);
      ASSERT_LT(b, sockets.size());
      ASSERT_EQ(t->destination.ip(), kLoopback);
      sockaddr_in to = loopback(t->destination.port());
      ::sendto(sockets[b]->fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  // A datagram from a server, routed as the receive path does.
  void deliver(size_t b, const SocketAddress& from, const Bytes& bytes, Instant t) {
    for (size_t i = 0; i < record(agent).gather_transactions.size(); ++i) {
      GatherTransaction& g = record(agent).gather_transactions[i];
      if (g.base != b || g.server != from) continue;
      TransactionOutcome outcome = g.transaction.receive(bytes);
      if (outcome.kind == TransactionOutcome::Kind::Ignored) continue;
      inside(agent).gather_transaction_done(i, outcome, t);
      return;
    }
    for (size_t r = 0; r < record(agent).relays.size(); ++r) {
      IceRelay& relay = record(agent).relays[r];
      if (relay.base != b || relay.server != from) continue;
      inside(agent).feed_relay_transaction_ids(r);
      if (relay.handle.shared()->receive(bytes, t).kind == TurnInput::Kind::NotTurn) continue;
      inside(agent).poll_relay(r, t);
      return;
    }
  }
  // The gathering side of the timer: due retransmissions and relay timers,
  // then one paced start per slot.
  void step(Instant t) {
    for (size_t i = 0; i < record(agent).gather_transactions.size(); ++i) {
      auto& g = record(agent).gather_transactions[i];
      if (g.transaction.deadline && *g.transaction.deadline <= t)
        inside(agent).gather_transaction_done(i, g.transaction.handle_timeout(t), t);
    }
    for (size_t r = 0; r < record(agent).relays.size(); ++r) {
      auto d = record(agent).relays[r].handle.shared()->next_deadline(record(agent).relays[r].handle);
      if (!d || *d > t) continue;
      inside(agent).feed_relay_transaction_ids(r);
      record(agent).relays[r].handle.shared()->handle_timeout(t);
      inside(agent).poll_relay(r, t);
    }
    if (record(agent).gathering == GatheringState::Gathering && record(agent).gathering_deadline && *record(agent).gathering_deadline <= t)
      inside(agent).finish_gathering(t);
    if (record(agent).gathering != GatheringState::Gathering || !record(agent).next_check_at || *record(agent).next_check_at > t) return;
    record(agent).next_check_at.reset();
    bool started = false;
    for (size_t i = 0; i < record(agent).gather_transactions.size() && !started; ++i) {
      auto& g = record(agent).gather_transactions[i];
      if (g.state != GatherState::Created) continue;
      g.state = GatherState::InProgress;
      inside(agent).gather_transaction_done(i, g.transaction.start(take_id(), t), t);
      started = true;
    }
    for (size_t r = 0; r < record(agent).relays.size() && !started; ++r) {
      if (record(agent).relays[r].state != RelayState::Created) continue;
      inside(agent).feed_relay_transaction_ids(r);
      bool ok = record(agent).relays[r].handle.shared()->allocate(t).has_value();
      record(agent).relays[r].state = ok ? RelayState::Allocating : RelayState::Settled;
      inside(agent).poll_relay(r, t);
      started = true;
    }
    if (started) {
      record(agent).last_check_at = t;
      record(agent).next_check_at = t + record(agent).pacing;
    }
  }
  bool pump(const std::function<bool()>& done, int seconds = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      fill();
      step(now());
      fill();
      flush();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::vector<pollfd> fds;
      for (auto& s : sockets) fds.push_back(pollfd{s->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
      for (size_t b = 0; b < fds.size(); ++b) {
        if (!(fds[b].revents & POLLIN)) continue;
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds[b].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        fill();
        deliver(b, SocketAddress(kLoopback, ntohs(from.sin_port)), Bytes(buf, buf + n), now());
      }
    }
  }
  std::vector<const LocalCandidate*> candidates(CandidateType kind) const {
    std::vector<const LocalCandidate*> out;
    for (const LocalCandidate& c : record(agent).local_candidate_list)
      if (c.kind == kind) out.push_back(&c);
    return out;
  }
};

IceTurnServer coturn_user(uint16_t port) {
  IceTurnServer s;
  s.address = SocketAddress(kLoopback, port);
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  return s;
}

std::string server_log(const Coturn& server) { return server.log(); }

TEST(CoturnGathering, ServerReflexiveAndRelayedCandidatesThenTheAllocationIsGivenBack) {
  Coturn server("verbose\n");  // session lines in the log
  ASSERT_TRUE(server.ready()) << server.log();
  IceConfig config;
  config.stun_servers = {SocketAddress(kLoopback, server.port)};
  config.turn_servers.push_back(coturn_user(server.port));
  Pump p(std::move(config), 1);
  ASSERT_TRUE(p.agent.start_gathering(p.now()));
  ASSERT_TRUE(p.pump([&] { return record(p.agent).gathering == GatheringState::Gathered; }, 30))
      << "gathering did not end: is turnserver answering?";
  ASSERT_EQ(p.agent.poll_event()->kind, IceEvent::Kind::GatheringDone);
  const SocketAddress seen(kLoopback, p.hosts[0].port());  // the "NAT"'s address

  const IceRelay& relay = record(p.agent).relays.at(0);
  ASSERT_FALSE(relay.outcome) << to_string(relay.outcome->error);
  EXPECT_EQ(relay.state, RelayState::Settled);
  auto relayed = p.candidates(CandidateType::Relayed);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]->address.ip(), kLoopback);
  EXPECT_NE(relayed[0]->address.port(), server.port);
  EXPECT_EQ(relayed[0]->related_address, seen);
  EXPECT_EQ(relayed[0]->socket, p.hosts[0]);
  EXPECT_EQ(relayed[0]->local_preference, 65533);
  // The Binding exchange and the allocation saw the same mapping: one
  // server-reflexive candidate, with the Binding's better preference.
  auto srflx = p.candidates(CandidateType::ServerReflexive);
  ASSERT_EQ(srflx.size(), 1u);
  EXPECT_EQ(srflx[0]->address, seen);
  EXPECT_EQ(srflx[0]->related_address, p.hosts[0]);
  EXPECT_EQ(srflx[0]->local_preference, 65534);
  EXPECT_TRUE(record(p.agent).gather_transactions.at(0).keepalive);
  auto sdp = p.agent.local_candidates(0);
  ASSERT_EQ(sdp.size(), 3u);
  EXPECT_EQ(sdp[0].kind, CandidateType::Host);
  EXPECT_EQ(sdp[0].foundation, "1");

  // Another holder uses the same client: the agent's release keeps the
  // allocation.
  std::shared_ptr<SharedTurnClient> shared = record(p.agent).relays[0].handle.shared();
  RelayUserHandle other = shared->add_user();
  p.agent.release_relays(p.now());
  EXPECT_EQ(record(p.agent).relays[0].state, RelayState::Released);
  EXPECT_TRUE(record(p.agent).transmits.empty());
  EXPECT_EQ(shared->state(), TurnState::Allocated);
  // The last user lets go: the server sees LIFETIME 0 and answers it, which
  // closes the client.
  shared->release_user(other, p.now());
  inside(p.agent).poll_relay(0, p.now());
  ASSERT_EQ(record(p.agent).transmits.size(), 1u);
  ASSERT_TRUE(p.pump([&] { return shared->state() == TurnState::Closed; })) << "no answer to the release";
  EXPECT_TRUE(shared->inspect([](const TurnClient& c) { return c.relayed_addresses().size(); }) > 0);
  // The server's own record of it.
  const bool released = server.wait_for_log([](const std::string& log) {
    return has_line(log, {"refreshed,", "username=<alice>", "lifetime=0"}) &&
           has_line(log, {"incoming packet REFRESH processed, success"});
  });
  EXPECT_TRUE(released) << server_log(server);
  EXPECT_TRUE(p.agent.relay_clients().empty());
}

TEST(CoturnGathering, AQuotaRefusalStillYieldsTheMappedAddress) {
  Coturn server("user-quota=1\n");
  ASSERT_TRUE(server.ready()) << server.log();
  IceConfig config;
  config.turn_servers.push_back(coturn_user(server.port));
  Pump p(std::move(config), 2);
  ASSERT_TRUE(p.agent.start_gathering(p.now()));
  ASSERT_EQ(record(p.agent).relays.size(), 2u);
  ASSERT_TRUE(p.pump([&] { return record(p.agent).gathering == GatheringState::Gathered; }, 30));
  // One base holds the user's one allocation; the other is refused (which
  // one depends on which keyed Allocate the server takes first).
  ASSERT_NE(bool(record(p.agent).relays[0].outcome), bool(record(p.agent).relays[1].outcome));
  const size_t refused = record(p.agent).relays[0].outcome ? 0 : 1;
  const IceRelay& relay = record(p.agent).relays[refused];
  EXPECT_EQ(relay.outcome->kind, RelayOutcome::Kind::AllocationRefused);
  EXPECT_EQ(to_string(relay.outcome->error), "this user is at the allocation quota");
  ASSERT_EQ(record(p.agent).gather_transactions.size(), 1u);
  EXPECT_EQ(record(p.agent).gather_transactions[0].base, refused);
  EXPECT_EQ(record(p.agent).gather_transactions[0].server, SocketAddress(kLoopback, server.port));
  const SocketAddress seen(kLoopback, p.hosts[refused].port());
  bool found = false;
  for (const LocalCandidate* c : p.candidates(CandidateType::ServerReflexive)) {
    if (c->address != seen) continue;
    found = true;
    EXPECT_EQ(c->base, p.hosts[refused]);
    EXPECT_EQ(c->local_preference, relay.reflexive_preference);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(p.candidates(CandidateType::Relayed).size(), 1u);
  p.agent.release_relays(p.now());
  p.flush();
}

#else
TEST(CoturnGathering, ServerReflexiveAndRelayedCandidatesThenTheAllocationIsGivenBack) {
  GTEST_SKIP() << "turnserver not found";
}
TEST(CoturnGathering, AQuotaRefusalStillYieldsTheMappedAddress) { GTEST_SKIP() << "turnserver not found"; }
#endif

}  // namespace
}  // namespace tovrek::nat
