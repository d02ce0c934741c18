// baresip dials the agent directly: the call is rung and answered, its ACK
// confirms it, and the agent's BYE is answered 200; so are its DTMF INFOs.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <unistd.h>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/baresip.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/tests/loopback/baresip_dialled.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

TEST(BaresipCall, ADialledCallIsRungAnsweredConfirmedAndHungUpByBye) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 52;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  const std::string uri = "sip:agent@" + to_string(host.local());
  const AccountId account = agent.add_account(AccountConfig(*core::Uri::parse(uri), *core::Uri::parse(uri)));

  Baresip bob(BaresipConfig{.aor = "sip:bob@127.0.0.1"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  bob.dial(uri);

  // Its RTP goes to a socket that takes it, so no port-unreachable ends
  // baresip's side of the call.
  const int media = loopback_udp_socket();
  ASSERT_GE(media, 0);
  const std::optional<event::IncomingCall> incoming = answer_dialled_call(agent, host, local_port(media), true);
  ASSERT_TRUE(incoming) << bob.output();
  const std::optional<CallHandle> call = incoming->call;
  EXPECT_EQ(incoming->account, account);
  EXPECT_EQ(agent.call_commands().call_state(*call), static_cast<uint8_t>(CallState::Confirmed));
  EXPECT_FALSE(host.sent_with("SIP/2.0 180 ").empty());
  ASSERT_TRUE(bob.wait_for("Call established")) << bob.output();

  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::CallEnded>(host).empty(); }, std::chrono::seconds(15)))
      << bob.output();
  EXPECT_EQ(events_of<event::CallEnded>(host).at(0).reason, CallEndReason::LocalHangup);
  // baresip reports the far end's BYE as the session reset by its peer.
  auto closed = bob.wait_for("session closed");
  ASSERT_TRUE(closed) << bob.output();
  EXPECT_NE(closed->find("Connection reset by peer"), std::string::npos) << *closed;
  ::close(media);
}

// baresip answers the DTMF INFOs the agent sends in the call with 200, one
// key at a time.
TEST(BaresipCall, DtmfInfosSentInTheCallAreAnswered200) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 53;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  const std::string uri = "sip:agent@" + to_string(host.local());
  (void)agent.add_account(AccountConfig(*core::Uri::parse(uri), *core::Uri::parse(uri)));

  Baresip bob(BaresipConfig{.aor = "sip:bob@127.0.0.1"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  bob.dial(uri);
  const int media = loopback_udp_socket();
  ASSERT_GE(media, 0);
  const std::optional<event::IncomingCall> incoming = answer_dialled_call(agent, host, local_port(media), false);
  ASSERT_TRUE(incoming) << bob.output();
  const std::optional<CallHandle> call = incoming->call;
  ASSERT_TRUE(bob.wait_for("Call established")) << bob.output();

  ASSERT_TRUE(agent.call_commands().send_dtmf(*call, "1#", false, 0, host.now()));
  auto both = [&] { return events_of<event::DtmfSent>(host).size() >= 2; };
  ASSERT_TRUE(host.run_until(both, std::chrono::seconds(15))) << bob.output();
  std::vector<event::DtmfSent> done = events_of<event::DtmfSent>(host);
  EXPECT_EQ(done[0].digit, '1');
  EXPECT_EQ(done[0].status, core::StatusCode(200));
  EXPECT_EQ(done[1].digit, '#');
  EXPECT_EQ(done[1].status, core::StatusCode(200));
  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::CallEnded>(host).empty(); }, std::chrono::seconds(15)));
  ::close(media);
}

}  // namespace
}  // namespace tovrek::ua
