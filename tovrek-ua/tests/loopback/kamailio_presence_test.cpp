// kamailio as registrar and presence server, baresip registered there as
// bob. The agent registers as alice and subscribes through kamailio: to
// bob's dialog state, whose lamp lights Confirmed while sipp's call to bob
// is up and goes off when bob hangs up, and to alice's message summary,
// which a PUBLISH from sipp fills; kamailio's refusals end a subscription
// and its grants keep a refreshed one.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/baresip.hpp"
#include "testing/peers/kamailio_presence.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_call.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek-ua/publish/records.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// Started once for the whole program: kamailio, then bob registered there.
struct PresencePeers {
  KamailioPresence kamailio;
  std::unique_ptr<Baresip> bob;
  std::string trouble;  // why they are not ready, empty when they are

  PresencePeers() {
    if (!kamailio.server().wait_ready()) {
      trouble = "kamailio did not start: " + kamailio.server().output();
      return;
    }
    bob = std::make_unique<Baresip>(
        BaresipConfig{.aor = "sip:bob@example.com", .registrar_port = kamailio.server().port()});
    if (!bob->wait_ready() || !bob->wait_registered())
      trouble = "baresip did not register: " + bob->output() + kamailio.server().output();
  }
  uint16_t port() { return kamailio.server().port(); }
};

class PresenceThroughKamailio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Kamailio::available() && Baresip::available() && Sipp::available()) peers = new PresencePeers;
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    if (!peers) GTEST_SKIP() << "kamailio, baresip or sipp is not installed";
    ASSERT_TRUE(peers->trouble.empty()) << peers->trouble;
  }

  // alice registers at kamailio; false when it was not accepted.
  bool register_alice() {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"),
                    *core::Uri::parse("sip:alice@" + to_string(host.local())));
    c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = loopback(peers->port());
    c.transport = 1;
    account = agent.add_account(std::move(c));
    UsageContext ctx = agent.context();
    if (!AgentInternals::registrations(agent).send_register(ctx, account, false, host.now())) return false;
    return host.run_until([&] { return !events_of<event::Registered>(host).empty(); }, std::chrono::seconds(10));
  }
  // A subscription through the account's server, once it is active.
  std::optional<SubscriptionHandle> subscribe_active(std::string_view target, std::string_view package,
                                                     Duration expires = Duration::from_secs(3600)) {
    SubscribeRequest request = SubscribeRequest::make(*core::Uri::parse(target), package);
    request.expires = expires;
    auto h = agent.subscription_commands().subscribe(account, std::move(request), host.now());
    if (!h) return std::nullopt;
    if (!host.run_until([&] { return agent.subscription_commands().subscription_state(*h) == 2; },
                        std::chrono::seconds(10)))
      return std::nullopt;
    return *h;
  }
  std::optional<DialogPhase> lamp(SubscriptionHandle h) {
    const std::vector<WatchedDialog>* dialogs = agent.subscription_commands().subscription_dialogs(h);
    return dialogs ? SubscriptionCommands::subscription_lamp(*dialogs) : std::nullopt;
  }
  std::string trace() const { return peers->kamailio.server().output() + peers->bob->output(); }

  static inline PresencePeers* peers = nullptr;
  // Each test's agent draws other Call-IDs and tags: kamailio still holds
  // the bindings and subscriptions of the tests before.
  Agent agent = [] {
    static uint8_t test_number = 0;
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 47;
    entropy[1] = ++test_number;
    return std::move(*Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
  }();
  AgentHost host{agent};
  AccountId account = 0;
};

// A voice mailbox telling kamailio that alice has 2 new and 8 old
// messages, 0 and 1 of them urgent.
std::string mailbox_publish_scenario() {
  const std::string summary =
      "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\nVoice-Message: 2/8 (0/1)\r\n";
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"mailbox\">\n"
         "  <send retrans=\"500\"><![CDATA[\n"
         "PUBLISH sip:alice@example.com SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:voicemail@example.com>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:alice@example.com>\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 PUBLISH\n"
         "Max-Forwards: 70\n"
         "Event: message-summary\n"
         "Expires: 3600\n"
         "Content-Type: application/simple-message-summary\n"
         "Content-Length: [len]\n\n" + summary + "]]></send>\n"
         "  <recv response=\"200\"/>\n"
         "</scenario>\n";
}

TEST_F(PresenceThroughKamailio, ACallToBaresipLightsTheLampConfirmedUntilItHangsUp) {
  ASSERT_TRUE(register_alice()) << trace();
  auto h = subscribe_active("sip:bob@example.com", "dialog");
  ASSERT_TRUE(h) << trace();
  EXPECT_EQ(lamp(*h), std::nullopt);

  Sipp carol(scenario::call_until_bye("sip:bob@example.com"), free_udp_port(),
             {"127.0.0.1:" + std::to_string(peers->port())});
  ASSERT_TRUE(carol.started());
  ASSERT_TRUE(host.run_until([&] { return lamp(*h) == DialogPhase::Confirmed; }, std::chrono::seconds(15)))
      << trace();
  const std::vector<WatchedDialog>& dialogs = *agent.subscription_commands().subscription_dialogs(*h);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].direction, Side::Remotely);  // bob was called

  // The document that lit it names bob and came in a NOTIFY of the dialog.
  const event::Notified* lit = nullptr;
  for (const Event& e : host.events())
    if (const auto* n = e.get<event::Notified>(); n && n->info)
      for (const WatchedDialog& d : n->info->dialogs)
        if (d.phase == DialogPhase::Confirmed) lit = n;
  ASSERT_NE(lit, nullptr);
  EXPECT_EQ(lit->info->entity, "sip:bob@example.com");

  peers->bob->hangup();
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return carol.ended(status) && !lamp(*h); }, std::chrono::seconds(15)))
      << trace();
  EXPECT_EQ(status, 0) << carol.output();
  EXPECT_EQ(agent.subscription_commands().subscription_state(*h), 2);
  // Only the ended dialog is left, held until the next document.
  for (const WatchedDialog& d : *agent.subscription_commands().subscription_dialogs(*h))
    EXPECT_EQ(d.phase, DialogPhase::Terminated);

  // The host's end: kamailio answers the SUBSCRIBE of expiry zero with a
  // terminated NOTIFY.
  ASSERT_TRUE(agent.subscription_commands().end_subscription(*h, host.now()));
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::SubscriptionEnded>(host).empty(); },
                             std::chrono::seconds(10)))
      << trace();
  EXPECT_EQ(events_of<event::SubscriptionEnded>(host).front().reason, SubscriptionEndReason::Unsubscribed);
  EXPECT_EQ(agent.subscription_commands().subscription_state(*h), 255);
}

TEST_F(PresenceThroughKamailio, AMailboxPublishRaisesMessagesWaiting) {
  ASSERT_TRUE(register_alice()) << trace();
  auto h = subscribe_active("sip:alice@example.com", "message-summary");
  ASSERT_TRUE(h) << trace();

  Sipp mailbox(mailbox_publish_scenario(), free_udp_port(), {"127.0.0.1:" + std::to_string(peers->port())});
  ASSERT_TRUE(mailbox.started());
  auto waiting = [&] {
    for (const auto& m : events_of<event::MessagesWaiting>(host))
      if (m.waiting) return true;
    return false;
  };
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return waiting() && mailbox.ended(status); }, std::chrono::seconds(15)))
      << trace();
  EXPECT_EQ(status, 0) << mailbox.output();
  event::MessagesWaiting m = events_of<event::MessagesWaiting>(host).back();
  EXPECT_EQ(m.subscription, *h);
  EXPECT_TRUE(m.waiting);
  EXPECT_EQ(m.account, "sip:alice@example.com");
  EXPECT_EQ(m.new_, 2u);
  EXPECT_EQ(m.old, 8u);
  EXPECT_EQ(m.urgent_new, 0u);
  EXPECT_EQ(m.urgent_old, 1u);

}

// What kamailio refuses ends the subscription with the answer behind it.
TEST_F(PresenceThroughKamailio, RefusedSubscriptionsEndWithTheAnswer) {
  ASSERT_TRUE(register_alice()) << trace();
  struct Case {
    std::string_view target, package;
    uint64_t expires;
    SubscriptionEndReason reason;
    int status;
  };
  const Case cases[] = {
      {"sip:bob@example.com", "no-such-package", 3600, SubscriptionEndReason::BadEvent, 489},
      // Under kamailio's shortest lifetime: a 423 is not answered with a
      // longer one.
      {"sip:bob@example.com", "dialog", 5, SubscriptionEndReason::Refused, 423},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.package));
    SubscribeRequest request = SubscribeRequest::make(*core::Uri::parse(c.target), c.package);
    request.expires = Duration::from_secs(c.expires);
    auto h = agent.subscription_commands().subscribe(account, std::move(request), host.now());
    ASSERT_TRUE(h);
    const event::SubscriptionEnded* ended = nullptr;
    ASSERT_TRUE(host.run_until(
        [&] {
          for (const Event& e : host.events())
            if (const auto* x = e.get<event::SubscriptionEnded>(); x && x->subscription == *h) ended = x;
          return ended != nullptr;
        },
        std::chrono::seconds(10)))
        << trace();
    EXPECT_EQ(ended->reason, c.reason);
    EXPECT_EQ(ended->status, core::StatusCode(c.status));
    EXPECT_EQ(ended->retry_in, std::nullopt);
    EXPECT_EQ(agent.subscription_commands().subscription_state(*h), 255);
  }
}

// Granted 20 s, the subscription refreshes after 10 s inside the dialog
// kamailio's NOTIFY made, and kamailio grants it again.
TEST_F(PresenceThroughKamailio, ARefreshInsideTheDialogIsGrantedAgain) {
  ASSERT_TRUE(register_alice()) << trace();
  auto h = subscribe_active("sip:bob@example.com", "dialog", Duration::from_secs(20));
  ASSERT_TRUE(h) << trace();
  const std::optional<Instant> expiry = AgentInternals::subscriptions(agent).expiry_at(*h);
  ASSERT_TRUE(expiry);
  const Instant first_expiry = *expiry;
  ASSERT_TRUE(host.run_until(
      [&] {
        const std::optional<Instant> now_due = AgentInternals::subscriptions(agent).expiry_at(*h);
        return now_due && *now_due > first_expiry + Duration::from_secs(5);
      },
      std::chrono::seconds(20)))
      << trace();
  EXPECT_EQ(agent.subscription_commands().subscription_state(*h), 2);
  EXPECT_TRUE(events_of<event::SubscriptionEnded>(host).empty());

  std::vector<size_t> sent = host.sent_with("SUBSCRIBE ");
  ASSERT_EQ(sent.size(), 2u);
  const std::string first(host.sent_text(sent[0]));
  const std::string refresh(host.sent_text(sent[1]));
  // Sent to the Contact of kamailio's NOTIFY, in the dialog it made.
  EXPECT_TRUE(refresh.starts_with("SUBSCRIBE sip:127.0.0.1:" + std::to_string(peers->port()) + " SIP/2.0\r\n"))
      << refresh;
  EXPECT_NE(refresh.find("\r\nCSeq: 2 SUBSCRIBE\r\n"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("\r\nExpires: 20\r\n"), std::string::npos) << refresh;
  const auto call_id = [](const std::string& m) {
    size_t at = m.find("\r\nCall-ID: ");
    return m.substr(at, m.find("\r\n", at + 2) - at);
  };
  EXPECT_EQ(call_id(refresh), call_id(first));
}

// alice publishes her presence at kamailio and watches it herself: the
// NOTIFY carries the document she wrote; the refresh (brought forward
// rather than waited for) holds it with SIP-If-Match and no body, and
// withdrawing it sends Expires 0 and ends with Removed.
TEST_F(PresenceThroughKamailio, APublishedDocumentReachesAWatcher) {
  namespace pe = publication_event;
  ASSERT_TRUE(register_alice()) << trace();
  auto watch = subscribe_active("sip:alice@example.com", "presence");
  ASSERT_TRUE(watch) << trace();

  Presence mine = Presence::make("sip:alice@example.com");
  mine.tuples.push_back(Tuple::make("t-kam", Basic::Open));
  mine.tuples.back().notes.push_back(Note::make("at the desk"));
  auto h = agent.publication_commands().publish_presence(account, mine, host.now());
  ASSERT_TRUE(h);
  auto outcomes = [&] {
    std::vector<PublicationEvent> out;
    for (const auto& p : events_of<event::Publication>(host))
      if (p.publication == *h) out.push_back(p.event);
    return out;
  };
  auto seen = [&](std::string_view note) {
    for (const auto& c : events_of<event::PresenceChanged>(host))
      for (const Tuple& t : c.presence.tuples)
        if (c.subscription == *watch && t.id == "t-kam" && t.basic == Basic::Open && !t.notes.empty() &&
            t.notes[0].text == note)
          return true;
    return false;
  };
  ASSERT_TRUE(host.run_until([&] { return !outcomes().empty() && seen("at the desk"); }, std::chrono::seconds(10)))
      << trace();
  ASSERT_TRUE(std::holds_alternative<pe::Published>(outcomes()[0])) << trace();
  const pe::Published published = std::get<pe::Published>(outcomes()[0]);
  std::vector<size_t> sent = host.sent_with("PUBLISH ");
  ASSERT_EQ(sent.size(), 1u);
  const std::string initial(host.sent_text(sent[0]));
  EXPECT_NE(initial.find("\r\nEvent: presence\r\n"), std::string::npos) << initial;
  EXPECT_NE(initial.find("\r\nExpires: 3600\r\n"), std::string::npos) << initial;
  EXPECT_EQ(initial.find("SIP-If-Match"), std::string::npos) << initial;

  // Due now instead of in 51 minutes.
  AgentInternals::publications(agent).table().at(*h).refresh_at = host.now();
  AgentInternals::publications(agent).publication_timers_changed(*h);
  ASSERT_TRUE(host.run_until([&] { return outcomes().size() >= 2; }, std::chrono::seconds(10))) << trace();
  ASSERT_TRUE(std::holds_alternative<pe::Published>(outcomes()[1])) << trace();
  const pe::Published refreshed = std::get<pe::Published>(outcomes()[1]);
  sent = host.sent_with("PUBLISH ");
  ASSERT_EQ(sent.size(), 2u);
  const std::string refresh(host.sent_text(sent[1]));
  EXPECT_NE(refresh.find("\r\nSIP-If-Match: " + published.etag + "\r\n"), std::string::npos) << refresh;
  EXPECT_EQ(refresh.find("Content-Type"), std::string::npos) << refresh;
  EXPECT_TRUE(refresh.ends_with("\r\n\r\n")) << refresh;

  ASSERT_TRUE(agent.publication_commands().unpublish_presence(*h, host.now()));
  ASSERT_TRUE(host.run_until([&] { return outcomes().size() >= 3; }, std::chrono::seconds(10))) << trace();
  EXPECT_TRUE(std::holds_alternative<pe::Removed>(outcomes()[2]));
  sent = host.sent_with("PUBLISH ");
  ASSERT_EQ(sent.size(), 3u);
  const std::string removal(host.sent_text(sent[2]));
  EXPECT_NE(removal.find("\r\nExpires: 0\r\n"), std::string::npos) << removal;
  EXPECT_NE(removal.find("\r\nSIP-If-Match: " + refreshed.etag + "\r\n"), std::string::npos) << removal;
  EXPECT_EQ(agent.publication_commands().presence_publication(account), std::nullopt);
}

}  // namespace
}  // namespace tovrek::ua
