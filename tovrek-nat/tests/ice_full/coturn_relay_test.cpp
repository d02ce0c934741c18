// Two of our agents that cannot reach each other directly complete ICE through
// a real coturn: each sits in a network namespace of its own, joined only to
// the server's namespace, which does not forward. The server relays on an
// address that only its own namespace can reach, so the one pair that can
// work is relayed at both ends: checks and media cross the server twice,
// once per allocation.
#include <chrono>

#include <gtest/gtest.h>

#include "testing/peers/coturn.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/ice_full/netns.hpp"
#include "tovrek-nat/tests/ice_full/real_agent.hpp"

namespace tovrek::nat {
namespace {

#ifdef TOVREK_TURNSERVER

using namespace test;
using tovrek::testing::Coturn;
using K = IceEvent::Kind;

SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

constexpr uint16_t kTurnPort = 3478;
const IpAddress kRelayIp = *IpAddress::parse("203.0.113.1");

IceConfig config_for(const SocketAddress& server) {
  IceConfig config;
  IceTurnServer turn;
  turn.address = server;
  turn.username = SecretBytes(std::string_view("alice"));
  turn.password = SecretBytes(std::string_view("secret"));
  config.turn_servers.push_back(std::move(turn));
  // A loaded machine must not cut gathering short.
  config.gathering_timeout = Duration::from_secs(20);
  return config;
}

RemoteIceDescription description_of(const IceAgent& agent) {
  RemoteIceDescription d;
  d.ufrag = record(agent).local_credentials.ufrag;
  d.pwd = SecretBytes(record(agent).local_credentials.pwd.span());
  d.candidates = agent.local_candidates(0);
  return d;
}

const IceEvent* path_selected(const RealAgent& a) {
  for (const IceEvent& e : a.events)
    if (e.kind == K::PathSelected) return &e;
  return nullptr;
}

TEST(CoturnRelayedPair, AgentsWithNoDirectPathSelectTheRelayedPair) {
  NetLab lab;
  std::string left = lab.add_namespace("l");
  std::string right = lab.add_namespace("r");
  std::string server_ns = lab.add_namespace("s");
  lab.link(left, "192.0.2.1/24", server_ns, "192.0.2.2/24");
  lab.link(right, "198.51.100.1/24", server_ns, "198.51.100.2/24");
  lab.address(server_ns, "203.0.113.1/32", "lo");
  lab.forwarding(server_ns, false);
  if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();

  Coturn server(server_ns, {"192.0.2.2", "198.51.100.2"}, "203.0.113.1", kTurnPort, "verbose\n");
  ASSERT_TRUE(server.ready()) << server.log();

  auto make = [](IceConfig config, std::string_view ufrag, std::string_view pwd, IceRole role, uint64_t tie) {
    auto a = IceAgent::create(std::move(config), IceCredentials::make(ufrag, as_bytes(pwd)), role, tie);
    EXPECT_TRUE(a);
    return std::move(*a);
  };
  RealAgent a(make(config_for(sa("192.0.2.2:3478")), "lfrg", "leftpasswordleftpassword", IceRole::Controlling, 1),
              UdpSocket(NetLab::udp_socket(left, sa("192.0.2.1:0"))));
  RealAgent b(make(config_for(sa("198.51.100.2:3478")), "rfrg", "rightpasswordrightpasswd", IceRole::Controlled, 2),
              UdpSocket(NetLab::udp_socket(right, sa("198.51.100.1:0"))));
  ASSERT_GE(a.socket.fd, 0);
  ASSERT_GE(b.socket.fd, 0);
  // The direct path really is blocked.
  a.socket.send_to(as_bytes("direct"), b.local);
  EXPECT_FALSE(b.socket.receive(200));

  for (RealAgent* x : {&a, &b}) {
    std::vector<HostAddress> hosts{{1, x->local}};
    ASSERT_TRUE(x->agent.add_stream(hosts));
    x->fill();
    ASSERT_TRUE(x->agent.start_gathering(x->now()));
  }
  // The server may still be starting: its first answers can take a retransmission.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (std::chrono::steady_clock::now() < until && !(a.has(K::GatheringDone) && b.has(K::GatheringDone))) {
    a.pump(10);
    b.pump(10);
  }
  ASSERT_TRUE(a.has(K::GatheringDone) && b.has(K::GatheringDone)) << server.log();
  for (RealAgent* x : {&a, &b}) {
    ASSERT_EQ(record(x->agent).relays.size(), 1u);
    ASSERT_FALSE(record(x->agent).relays[0].outcome) << to_string(record(x->agent).relays[0].outcome->error) << server.log();
    auto sdp = x->agent.local_candidates(0);
    auto relayed = std::find_if(sdp.begin(), sdp.end(), [](const SdpCandidate& c) { return c.kind == CandidateType::Relayed; });
    ASSERT_NE(relayed, sdp.end());
    EXPECT_EQ(relayed->address.ip(), kRelayIp);
  }

  ASSERT_TRUE(a.agent.set_remote_description(0, description_of(b.agent), a.now()));
  ASSERT_TRUE(b.agent.set_remote_description(0, description_of(a.agent), b.now()));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && !(a.has(K::Completed) && b.has(K::Completed))) {
    a.pump(10);
    b.pump(10);
  }
  ASSERT_TRUE(a.has(K::Completed)) << server.log();
  ASSERT_TRUE(b.has(K::Completed)) << server.log();
  EXPECT_FALSE(a.has(K::Failed));
  EXPECT_FALSE(b.has(K::Failed));

  // Both ends chose their relayed candidate and the peer's.
  for (RealAgent* x : {&a, &b}) {
    const IceEvent* e = path_selected(*x);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->local_type, CandidateType::Relayed);
    EXPECT_EQ(e->remote_type, CandidateType::Relayed);
    EXPECT_EQ(e->local.ip(), kRelayIp);
    EXPECT_EQ(e->remote.ip(), kRelayIp);
    auto path = x->agent.selected_pair(0, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->source, x->local);
    EXPECT_EQ(path->destination, record(x->agent).relays[0].server);
    EXPECT_FALSE(path->via_stream);
  }
  EXPECT_EQ(path_selected(a)->local, path_selected(b)->remote);
  EXPECT_EQ(path_selected(b)->local, path_selected(a)->remote);

  // Media crosses both ways, framed for the relay and unframed on arrival.
  for (auto [from, text] : {std::pair{&a, "\x80media-from-left"}, std::pair{&b, "\x80media-from-right"}}) {
    Bytes out;
    auto path = from->agent.send(0, 1, as_bytes(text), out, from->now());
    ASSERT_TRUE(path) << to_string(path.error());
    EXPECT_NE(as_text(out), text);
    from->socket.send_to(out, path->destination);
  }
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until &&
         !(b.got("\x80media-from-left") && a.got("\x80media-from-right"))) {
    a.pump(10);
    b.pump(10);
  }
  EXPECT_TRUE(b.got("\x80media-from-left"));
  EXPECT_TRUE(a.got("\x80media-from-right"));

  // Giving the relays back: the server's answers to the LIFETIME 0 refreshes
  // come in on the receive path and close the clients.
  std::vector<std::shared_ptr<SharedTurnClient>> clients;
  for (RealAgent* x : {&a, &b}) {
    clients.push_back(record(x->agent).relays[0].handle.shared());
    x->agent.release_relays(x->now());
    x->flush();
  }
  until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto closed = [&] {
    return std::all_of(clients.begin(), clients.end(),
                       [](const auto& c) { return c->state() == TurnState::Closed; });
  };
  while (std::chrono::steady_clock::now() < until && !closed()) {
    a.pump(10);
    b.pump(10);
  }
  EXPECT_TRUE(closed());
  EXPECT_TRUE(a.not_mine.empty());
  EXPECT_TRUE(b.not_mine.empty());
}

#else
TEST(CoturnRelayedPair, AgentsWithNoDirectPathSelectTheRelayedPair) { GTEST_SKIP() << "turnserver not found"; }
#endif

}  // namespace
}  // namespace tovrek::nat
