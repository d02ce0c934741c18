// SIPp as a scripted notifier: it answers the agent's SUBSCRIBE, sends an
// active NOTIFY with a dialog-info body inside the new dialog, then ends
// the subscription with a terminated NOTIFY.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// Sent twice: active with a confirmed dialog, then terminated. `from` is
// the SUBSCRIBE's From, so the NOTIFY's To carries the agent's tag.
std::string notify_step(const std::string& agent, std::string_view state, std::string_view body, int cseq) {
  // An owned copy, since its emptiness decides below whether a Content-Type line is written: the
  // terminated NOTIFY passes "" and so carries neither a type nor a body.
  std::string b(body);
  // SIPp fills in the bracketed words as it sends: [len] becomes the byte length of the body and
  // [$from] the text captured from the SUBSCRIBE. The From tag must be spelled as in the
  // scenario's 200 OK, or the NOTIFY would fall outside the dialog that answer set up. The closing
  // recv holds the scenario back until the agent has answered 200.
  return "  <send><![CDATA[\n"
         "NOTIFY sip:alice@" + agent + " SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
         "To: [$from]\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " NOTIFY\n"
         "Contact: <sip:bob@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n"
         "Event: dialog\n"
         "Subscription-State: " + std::string(state) + "\n" +
         (b.empty() ? std::string() : "Content-Type: application/dialog-info+xml\n") +
         "Content-Length: [len]\n\n" + b + "]]></send>\n"
         "  <recv response=\"200\"/>\n";
}

// `agent` is the agent's address, the NOTIFYs' Request-URI host.
std::string notifier_scenario(const std::string& agent) {
  // One dialog in state confirmed, which the test expects back as a single entry in phase
  // Confirmed.
  const std::string info =
      "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" "
      "entity=\"sip:bob@example.com\"><dialog id=\"d1\"><state>confirmed</state></dialog></dialog-info>";
  // The SUBSCRIBE's To has no tag yet, so the 200 adds one after [last_To:] and thereby makes the
  // dialog. The two NOTIFYs follow with CSeq 1 and 2, because numbers have to rise within a
  // dialog.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"notifier\">\n"
         "  <recv request=\"SUBSCRIBE\">\n"
         "    <action><ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/></action>\n"
         "  </recv>\n"
         "  <send><![CDATA[\n"
         "SIP/2.0 200 OK\n"
         "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Expires: 600\n"
         "Contact: <sip:bob@[local_ip]:[local_port]>\n"
         "Content-Length: 0\n\n]]></send>\n" +
         notify_step(agent, "active;expires=600", info, 1) + notify_step(agent, "terminated;reason=noresource", "", 2) +
         "</scenario>\n";
}

// Null means that no event of type T has come yet, which lets the wait condition below use the
// result as a yes or no.
template <class T>
const T* notifier_first_event(const AgentHost& host) {
  for (const Event& e : host.events())
    if (const T* t = e.get<T>()) return t;
  return nullptr;
}

TEST(SippNotifier, SubscribeNotifyAndTermination) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 5;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  // The host comes before the scenario, which needs its address for the NOTIFYs' Request-URI.
  AgentHost host(agent);
  Sipp sipp(notifier_scenario(to_string(host.local())), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();

  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@" + to_string(host.local())));
  config.destination = *SocketAddress::parse("127.0.0.1:" + std::to_string(sipp.port()));
  config.transport = 1;
  AccountId account = agent.add_account(std::move(config));
  auto h = agent.subscription_commands().subscribe(
      account, SubscribeRequest::make(*core::Uri::parse("sip:bob@example.com"), "dialog"), host.now());
  ASSERT_TRUE(h);

  // Starts at -1 so that a status nobody filled in cannot pass for SIPp's success code 0.
  int status = -1;
  // Both halves are needed: the event shows that the agent read the last NOTIFY, and SIPp's end
  // shows that it got the 200 for it.
  auto done = [&] { return notifier_first_event<event::SubscriptionEnded>(host) && sipp.ended(status); };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();

  const auto* subscribed = notifier_first_event<event::Subscribed>(host);
  ASSERT_NE(subscribed, nullptr);
  EXPECT_EQ(subscribed->state, SubscriptionState::Active);
  // The 600 seconds granted give a refresh after 510, which is 90 seconds before the subscription
  // would run out.
  EXPECT_EQ(subscribed->refresh_in, Duration::from_secs(510));
  const auto* notified = notifier_first_event<event::Notified>(host);
  ASSERT_NE(notified, nullptr);
  ASSERT_TRUE(notified->info);
  ASSERT_EQ(notified->info->dialogs.size(), 1u);
  EXPECT_EQ(notified->info->dialogs[0].phase, DialogPhase::Confirmed);
  // Not null here, since the wait above succeeded only once this event was there.
  const auto* ended = notifier_first_event<event::SubscriptionEnded>(host);
  // Taken from the reason=noresource of the second NOTIFY; with it the agent gives no time for a
  // new try.
  EXPECT_EQ(ended->reason, SubscriptionEndReason::NoResource);
  EXPECT_EQ(ended->retry_in, std::nullopt);
  EXPECT_EQ(agent.subscription_commands().subscription_state(*h), 255);
}

}  // namespace
}  // namespace tovrek::ua
