// Our agent against aioice, an independent ICE agent, in both roles: each in a
// network namespace of its own, on a veth link, in real time. ICE completes on
// both sides and media crosses the selected path both ways.
#include <chrono>

#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/ice_full/aioice_peer.hpp"
#include "tovrek-nat/tests/ice_full/netns.hpp"
#include "tovrek-nat/tests/ice_full/real_agent.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

// The parameter is the role our agent takes; the peer is started in the opposite one, so between
// them the two runs cover both sides of nomination.
class AioiceInterop : public ::testing::TestWithParam<IceRole> {};

// Skips when aioice or network namespaces are missing, so a host without them reports no failure.
// Otherwise both agents swap credentials and candidates by hand, in place of SDP, and the test
// then waits for both to finish before it sends media.
TEST_P(AioiceInterop, CompletesAndCarriesMedia) {
  if (auto why = AioicePeer::unavailable()) GTEST_SKIP() << *why;
  NetLab lab;
  std::string ours = lab.add_namespace("o");
  std::string theirs = lab.add_namespace("t");
  lab.link(ours, "192.0.2.1/24", theirs, "192.0.2.2/24");
  if (!lab.ok()) GTEST_SKIP() << "network namespaces unavailable: " << lab.error();

  const IceRole role = GetParam();
  auto agent = IceAgent::create(IceConfig{}, IceCredentials::make("tvkq", as_bytes("tovrekpasswordtovrekpass")), role,
                                0x0123456789ABCDEFull);
  ASSERT_TRUE(agent);
  // Port 0 lets the kernel pick a free port, so the host candidate below is built from `us.local`,
  // not from this address.
  RealAgent us(std::move(*agent), UdpSocket(NetLab::udp_socket(ours, *SocketAddress::parse("192.0.2.1:0"))));
  ASSERT_GE(us.socket.fd, 0);
  std::vector<HostAddress> hosts{{1, us.local}};
  ASSERT_TRUE(us.agent.add_stream(hosts));
  us.fill();
  ASSERT_TRUE(us.agent.start_gathering(us.now()));

  // Exactly one side must control: when we are controlled, aioice gets `controlling`, and the
  // other way round.
  AioicePeer peer(theirs, role == IceRole::Controlled);
  ASSERT_TRUE(peer.running());
  RemoteIceDescription remote;
  // Reads until `gathered`. The 10 seconds apply to one line, not to the whole loop, and a
  // time-out and the end of output both fail the test.
  for (;;) {
    auto line = peer.line(10000);
    ASSERT_TRUE(line) << "aioice did not finish gathering";
    if (*line == "gathered") break;
    // `rfind(prefix, 0) == 0` tests for a leading prefix, and the `substr` offset is that prefix's
    // length: 6 for "ufrag ", 4 for "pwd ", 5 for "cand ".
    if (line->rfind("ufrag ", 0) == 0) remote.ufrag = line->substr(6);
    if (line->rfind("pwd ", 0) == 0) remote.pwd = SecretBytes(std::string_view(*line).substr(4));
    if (line->rfind("cand ", 0) == 0) {
      // A candidate that does not parse is passed over; the check after the loop demands that at
      // least one was understood.
      if (auto c = parse_candidate_line(std::string_view(*line).substr(5))) remote.candidates.push_back(*c);
    }
  }
  ASSERT_FALSE(remote.candidates.empty());

  // Our description goes out in the same line format, closed by `end`.
  peer.say("ufrag " + record(us.agent).local_credentials.ufrag);
  peer.say("pwd " + std::string(as_text(record(us.agent).local_credentials.pwd.span())));
  for (const SdpCandidate& c : us.agent.local_candidates(0)) peer.say("cand " + *write_candidate_line(c).value);
  peer.say("end");
  ASSERT_TRUE(us.agent.set_remote_description(0, remote, us.now()));
  us.flush();

  bool connected = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Leaves early only when both sides report success; one of the two alone keeps the loop going
  // until the 15 seconds are up.
  while (std::chrono::steady_clock::now() < deadline && !(connected && us.has(IceEvent::Kind::Completed))) {
    us.pump(20);
    while (auto line = peer.line_now()) {
      // `rfind` gives 0 only when the line starts with "failed", so a failure on the peer's side
      // ends the test at once with its text.
      ASSERT_NE(line->rfind("failed", 0), 0u) << "aioice: " << *line;
      if (*line == "connected") connected = true;
    }
  }
  ASSERT_TRUE(connected) << "aioice did not complete";
  ASSERT_TRUE(us.has(IceEvent::Kind::Completed));
  ASSERT_FALSE(us.has(IceEvent::Kind::Failed));
  auto pair = us.agent.component_pair(0, 1);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local, us.local);
  // Only the IP is compared, since the test does not fix the peer's port.
  EXPECT_EQ(pair->remote.ip(), *IpAddress::parse("192.0.2.2"));

  // aioice says hello on its selected pair and echoes what we send on ours.
  Bytes out;
  // `send` fills `out` and names the path; putting the bytes on the socket is left to the caller.
  auto path = us.agent.send(0, 1, as_bytes("ping"), out, us.now());
  ASSERT_TRUE(path);
  us.socket.send_to(out, path->destination);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until && !(us.got("hello") && us.got("echo:ping"))) us.pump(20);
  EXPECT_TRUE(us.got("hello"));
  EXPECT_TRUE(us.got("echo:ping"));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, AioiceInterop, ::testing::Values(IceRole::Controlling, IceRole::Controlled),
                         [](const auto& info) {
                           return info.param == IceRole::Controlling ? std::string("WeControl")
                                                                     : std::string("AioiceControls");
                         });

}  // namespace
}  // namespace tovrek::nat
