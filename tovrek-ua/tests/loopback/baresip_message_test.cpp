// A MESSAGE each way between the agent, registered as alice, and baresip,
// registered as bob, both at kamailio, which relays through its location
// table.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/baresip.hpp"
#include "testing/peers/kamailio_presence.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/message/message_commands.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// Both sides must be registered before either MESSAGE is sent, because kamailio finds each
// recipient by the contact registered there. The agent moves only while host.run_until is running,
// so each wait on the host is also what carries its traffic.
TEST(BaresipMessage, TheAgentAndBaresipExchangeAMessageEachWayThroughKamailio) {
  if (!Kamailio::available() || !Baresip::available()) GTEST_SKIP() << "kamailio or baresip is not installed";
  KamailioPresence kamailio;
  ASSERT_TRUE(kamailio.server().wait_ready()) << kamailio.server().output();

  std::array<uint8_t, 32> entropy{};
  entropy[0] = 12;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  // The contact carries the UDP port the host was given, so the host has to exist before the
  // account is set up.
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@" + to_string(host.local())));
  c.registrar = *core::Uri::parse("sip:example.com");
  // The registrar is only a name; the destination set here points the account's requests at
  // kamailio's loopback port.
  c.destination = loopback(kamailio.server().port());
  c.transport = 1;
  const AccountId alice = agent.add_account(std::move(c));
  ASSERT_TRUE(agent.registration_commands().register_account(alice, host.now()));
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::Registered>(host).empty(); }, std::chrono::seconds(10)))
      << kamailio.server().output();

  Baresip bob(BaresipConfig{.aor = "sip:bob@example.com",
                            .registrar_port = kamailio.server().port(),
                            .contacts = {"sip:alice@example.com"}});
  ASSERT_TRUE(bob.wait_ready() && bob.wait_registered()) << bob.output() << kamailio.server().output();

  // alice to bob: baresip's 200 comes back through kamailio.
  auto sent = agent.message_commands().send_message(alice, *core::Uri::parse("sip:bob@example.com"),
                                                    "text/plain;charset=utf-8", as_bytes("hello bob"), host.now());
  ASSERT_TRUE(sent) << to_string(sent.error());
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::MessageSent>(host).empty(); }, std::chrono::seconds(10)))
      << bob.output() << kamailio.server().output();
  const auto done = events_of<event::MessageSent>(host);
  // The handle returned by send_message ties this outcome to the message sent above.
  EXPECT_EQ(done[0].message, *sent);
  EXPECT_EQ(done[0].status, core::StatusCode(200)) << bob.output();
  // It prints the sender and the text.
  auto shown = bob.wait_for("sip:alice@example.com");
  ASSERT_TRUE(shown) << bob.output();
  // The quotes are part of what baresip prints, so the match covers the whole text and not a piece
  // of a longer one.
  EXPECT_NE(shown->find("\"hello bob\""), std::string::npos) << *shown;

  // bob to alice: answered 200 at once and handed up with its text.
  bob.message("hello alice");
  // The loop has to run for the agent to read bob's MESSAGE and for its answer to leave.
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::MessageReceived>(host).empty(); },
                             std::chrono::seconds(10)))
      << bob.output() << kamailio.server().output();
  const auto received = events_of<event::MessageReceived>(host);
  EXPECT_EQ(received[0].account, alice);
  // This MESSAGE arrived outside a call, so the event names none.
  EXPECT_FALSE(received[0].call);
  EXPECT_EQ(received[0].request.body_text(), "hello alice");
  EXPECT_FALSE(host.sent_with("SIP/2.0 200 ").empty());
}

}  // namespace
}  // namespace tovrek::ua
