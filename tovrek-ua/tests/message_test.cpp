// Out-of-dialog MESSAGE: the request this end sends and its one outcome,
// and the answers to MESSAGEs that arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/message/message_commands.hpp"
#include "tovrek-ua/message/records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace ee = core::endpoint_event;

// Datagrams as large as the body ceiling needs: the path MTU is known.
core::EndpointConfig roomy(uint32_t mtu = 9000) {
  core::EndpointConfig c = config();
  // RFC 3261 section 18.1.1 moves a request within 200 bytes of the path MTU to a
  // congestion-controlled transport. The default leaves such room that the body ceiling, not the
  // datagram limit, decides in these tests.
  c.path_mtu = mtu;
  return c;
}

// Runs one agent against a server played by the test. The usual round is send(), then messages()
// to collect what left, then answer() to reply, then events_of() to see what the host is told.
// Tests that need a fresh agent replace it and call SetUp() themselves, since the framework does
// that once for a whole test.
struct MessageTest : RegistrarTest {
  const core::Uri bob = *core::Uri::parse("sip:bob@example.org");
  const SocketAddress tcp_local = sa("127.0.0.1:5061");

  // The constructor runs before SetUp(), so the fixture is set up with the roomy agent already in
  // place.
  MessageTest() { a = agent(roomy()); }

  // Sends on behalf of the fixture's current account. The result is either the handle that later
  // comes back in MessageSent or the reason nothing was sent.
  Result<MessageHandle, Error> send(std::string_view body, const core::Uri& to, Instant now = kStart) {
    return a.message_commands().send_message(id, to, "text/plain;charset=utf-8", as_bytes(body), now);
  }
  // The MESSAGEs sent since the last look; the last one kept.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with("MESSAGE ")) out.push_back(std::move(m));
    // answer() replies to the request kept in last, so a test must call messages() after a send
    // before it can answer it. When nothing was sent, last keeps its earlier value.
    if (!out.empty()) last = out.back();
    return out;
  }
  // A connection of the account's own to the server, as transport 2.
  void over_tcp() {
    // The connection is reported first, because the account added below names it by its number, 2.
    ASSERT_TRUE(a.receive(core::transport_input::Bound{tcp_local, far, 2, core::Transport::Tcp}, kStart));
    AccountConfig c = account();
    c.stream_protocol = core::Transport::Tcp;
    c.transport = 2;
    add(std::move(c));
  }
};

TEST_F(MessageTest, TheRequestGoesThroughTheAccountsServerWithTheBodyAsGiven) {
  add(account());
  ASSERT_TRUE(send("hello", bob));
  // Polled directly instead of through messages(), which keeps just the text and loses the
  // destination.
  auto m = a.poll_transmit();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->destination, far);  // the target's domain is not asked
  const std::string text(as_text(ByteSpan(*m->bytes)));
  EXPECT_TRUE(text.starts_with("MESSAGE sip:bob@example.org SIP/2.0\r\n")) << text;
  EXPECT_EQ(field(text, "To"), "<sip:bob@example.org>");
  EXPECT_TRUE(field(text, "From")->starts_with("<sip:alice@example.com>;tag=")) << text;
  EXPECT_EQ(field(text, "Content-Type"), "text/plain;charset=utf-8");
  EXPECT_EQ(field(text, "Call-ID")->size(), 32u);
  // A MESSAGE sets up no dialog, and RFC 3428 forbids a Contact in it.
  EXPECT_EQ(field(text, "Contact"), std::nullopt);
  EXPECT_EQ(field(text, "Expires"), std::nullopt);
  EXPECT_TRUE(text.ends_with("\r\n\r\nhello")) << text;
}

TEST_F(MessageTest, WithoutAConnectionOfItsOwnTheBodyIsHeldTo1300Bytes) {
  struct Case {
    std::string_view name;
    bool tcp;
    size_t size;
    bool sent;
  };
  const std::vector<Case> cases = {{"1300 bytes over UDP", false, 1300, true},
                                   {"1301 bytes over UDP", false, 1301, false},
                                   {"1301 bytes over TCP", true, 1301, true}};
  for (const Case& c : cases) {
    // Each case starts from a new agent, so an account or connection from the case before cannot
    // affect it.
    a = agent(roomy());
    SetUp();
    if (c.tcp) {
      over_tcp();
    } else {
      add(account());
    }
    // With a path MTU of 9000, a 1301-byte body would still fit a datagram. The refusal over UDP
    // therefore comes from the ceiling on the body alone, and the same body goes out over the
    // account's own TCP connection.
    auto handle = send(std::string(c.size, 'x'), bob);
    EXPECT_EQ(messages().size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_TRUE(handle) << c.name;
      continue;
    }
    ASSERT_FALSE(handle) << c.name;
    EXPECT_EQ(to_string(handle.error()),
              "the body is 1301 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross "
              "a congestion-unsafe hop");
    // A refused send leaves no record behind, so it cannot block a later one to the same target.
    EXPECT_TRUE(AgentInternals::messages(a).sends().empty());
  }
}

TEST_F(MessageTest, OneMessageAtATimeGoesToATargetSpelledOneWay) {
  add(account());
  auto first = send("one", bob);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  ASSERT_EQ(messages().size(), 1u);
  // The next call to messages() overwrites last, so the first request is set aside here in order
  // to be answered further down.
  const std::string first_request = last;

  auto again = send("two", bob);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "an out-of-dialog MESSAGE to this target is already waiting for its final answer");
  // The same URI written with its port is another target.
  EXPECT_TRUE(send("three", *core::Uri::parse("sip:bob@example.org:5060")));
  (void)messages();

  // Points answer() back at the first request; otherwise the 200 would go to the one for port
  // 5060.
  last = first_request;
  answer(200, "OK");
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, *first);
  EXPECT_EQ(done[0].status, core::StatusCode(200));
  EXPECT_TRUE(done[0].response);
  auto after = send("four", bob);
  ASSERT_TRUE(after);
  // Handles count up from 0 and a refused send uses none: "one" got 0, "two" was refused, "three"
  // got 1, so "four" gets 2. It is accepted because the final answer has freed the target.
  EXPECT_EQ(*after, 2u);
}

TEST_F(MessageTest, NothingLeavesForAnAccountWhoseServerIsNotLocatedOrThatDoesNotExist) {
  // The server is given by a domain name and no DNS answer is fed in, so the account has no
  // address to send to.
  add(std::move(account()).set_server_uri(*core::Uri::parse("sip:example.com")));
  auto unlocated = send("hi", bob);
  ASSERT_FALSE(unlocated);
  EXPECT_TRUE(unlocated.error().get<error::NotLocated>());
  EXPECT_EQ(to_string(unlocated.error()), "the account's server has not been located yet: no DNS answer has named an address");
  // Only one account has been added, so the number after its own belongs to nobody.
  auto nobody = a.message_commands().send_message(id + 1, bob, "text/plain", {}, kStart);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().get<error::NoSuchAccount>());
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(AgentInternals::messages(a).sends().empty());
}

TEST_F(MessageTest, TheFinalAnswerEndsTheSend) {
  struct Case {
    std::string_view name;
    std::vector<int> answers;
    int status;
  };
  // A provisional 180 must not end the send, so its case still expects a single event, with status
  // 200. Refusals such as 404 and 603 arrive in the same MessageSent event, and the host tells
  // success from failure by the status.
  const std::vector<Case> cases = {{"202", {202}, 202}, {"180 then 200", {180, 200}, 200}, {"404", {404}, 404},
                                   {"603", {603}, 603}};
  for (const Case& c : cases) {
    a = agent(roomy());
    SetUp();
    add(account());
    auto handle = send("hi", bob);
    ASSERT_TRUE(handle);
    ASSERT_EQ(messages().size(), 1u);
    for (int status : c.answers) answer(status, "Answer");
    auto done = events_of<event::MessageSent>();
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0].status, core::StatusCode(c.status)) << c.name;
    ASSERT_TRUE(done[0].response) << c.name;
    EXPECT_EQ(done[0].response->status(), core::StatusCode(c.status)) << c.name;
    // Both the send and its transaction must be gone once the outcome is reported, or finished
    // messages would pile up in the agent.
    EXPECT_TRUE(AgentInternals::messages(a).sends().empty()) << c.name;
    EXPECT_TRUE(AgentInternals::messages(a).transactions().empty()) << c.name;
  }
}

TEST_F(MessageTest, AnUnansweredTimesOutAs408) {
  add(account());
  ASSERT_TRUE(send("hi", bob));
  (void)messages();
  // RFC 3261 gives up on such a request after 64 times T1, which is 32 seconds at the default T1
  // of 500 ms. Steps of that size up to 33 seconds let the timers on the way fire and then pass
  // the end.
  for (Instant t = kStart; t <= kStart + Duration::from_secs(33); t = t + Duration::from_millis(500)) a.handle_timeout(t);
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, core::StatusCode(408));
  // The 408 is made up at this end. An empty response is how the host can tell it from a 408 that
  // the server really sent.
  EXPECT_FALSE(done[0].response);
}

TEST_F(MessageTest, ALostConnectionEndsItAs503) {
  over_tcp();
  ASSERT_TRUE(send("hi", bob));
  ASSERT_EQ(messages().size(), 1u);
  (void)a.receive(core::transport_input::Failed{2, core::TransportFailureReason::Other}, kStart);
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, core::StatusCode(503));
  EXPECT_FALSE(done[0].response);
}

std::string_view kMessageChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\r\n";

TEST_F(MessageTest, AChallengeWithoutCredentialsEndsItWithTheChallengeOnceThePumpHasRun) {
  add(account());
  ASSERT_TRUE(send("hi", bob));
  ASSERT_EQ(messages().size(), 1u);
  answer(401, "Unauthorized", kMessageChallenge);
  EXPECT_TRUE(messages().empty());
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, core::StatusCode(401));
  ASSERT_TRUE(done[0].response);
  EXPECT_EQ(done[0].response->status(), core::StatusCode(401));
  EXPECT_TRUE(AgentInternals::messages(a).sends().empty());
}

TEST_F(MessageTest, AChallengeIsAnsweredWithTheAccountsCredentialsAndTheResendDecides) {
  add(account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret"))));
  ASSERT_TRUE(send("hi", bob));
  ASSERT_EQ(messages().size(), 1u);
  answer(401, "Unauthorized", kMessageChallenge);
  auto resent = messages();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_TRUE(field(resent[0], "Authorization")->starts_with("Digest ")) << resent[0];
  EXPECT_TRUE(events_of<event::MessageSent>().empty());
  answer(200, "OK");
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, core::StatusCode(200));
}

TEST_F(MessageTest, AResendThatNoStreamTransportCarriesEndsWith513) {
  const std::string body(900, 'x');
  auto account_with_password = [&] {
    return account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
  };
  // How long the first request is; the next agent draws the same tokens.
  add(account_with_password());
  ASSERT_TRUE(send(body, bob));
  const uint32_t first = static_cast<uint32_t>(messages().at(0).size());

  a = agent(roomy(first + 10 + 200 + 1));  // room for the first, not for its answer to a challenge
  SetUp();
  add(account_with_password());
  auto handle = send(body, bob);
  ASSERT_TRUE(handle);
  ASSERT_EQ(messages().size(), 1u);
  answer(401, "Unauthorized", kMessageChallenge);
  EXPECT_TRUE(messages().empty());
  ASSERT_TRUE(AgentInternals::messages(a).sends().at(*handle).held_retry);
  EXPECT_TRUE(events_of<event::MessageSent>().empty());

  a.give_up_held_requests(kStart + Duration::from_secs(10));
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, *handle);
  EXPECT_EQ(done[0].status, core::StatusCode(513));
  EXPECT_FALSE(done[0].response);
  EXPECT_TRUE(AgentInternals::messages(a).sends().empty());
}

// Several held at once are given up in the order the sends were made; a
// send whose resend went out is left to its answer.
TEST_F(MessageTest, HeldResendsAreGivenUpInTheOrderOfTheirSends) {
  const std::string body(900, 'x');
  const core::Uri bib = *core::Uri::parse("sip:bib@example.org");  // as long as bob's
  auto account_with_password = [&] {
    return account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
  };
  add(account_with_password());
  ASSERT_TRUE(send(body, bob));
  const uint32_t first = static_cast<uint32_t>(messages().at(0).size());

  a = agent(roomy(first + 10 + 200 + 1));
  SetUp();
  add(account_with_password());
  std::vector<MessageHandle> held;
  for (const core::Uri* to : {&bob, &bib}) {
    auto handle = send(body, *to);
    ASSERT_TRUE(handle);
    ASSERT_EQ(messages().size(), 1u);
    answer(401, "Unauthorized", kMessageChallenge);
    ASSERT_TRUE(AgentInternals::messages(a).sends().at(*handle).held_retry);
    held.push_back(*handle);
  }
  auto resent = send("hi", *core::Uri::parse("sip:carol@example.org"));
  ASSERT_TRUE(resent);
  ASSERT_EQ(messages().size(), 1u);
  answer(401, "Unauthorized", kMessageChallenge);
  ASSERT_EQ(messages().size(), 1u);  // small enough to go again
  EXPECT_TRUE(events_of<event::MessageSent>().empty());

  a.give_up_held_requests(kStart + Duration::from_secs(10));
  auto done = events_of<event::MessageSent>();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].message, held[0]);
  EXPECT_EQ(done[1].message, held[1]);
  for (const auto& d : done) EXPECT_EQ(d.status, core::StatusCode(513));
  EXPECT_TRUE(AgentInternals::messages(a).sends().contains(*resent));
  EXPECT_EQ(AgentInternals::messages(a).sends().size(), 1u);
}

TEST_F(MessageTest, AReceivedMessageIsAnsweredBeforeTheHostHearsOfIt) {
  struct Case {
    std::string_view name;
    std::string_view content_type;  // empty: none
    std::vector<std::string> types;  // the account's further types
    size_t body;
    int status;
    std::string_view accept;
  };
  const std::vector<Case> cases = {
      {"text/plain with a charset", "text/plain;charset=utf-8", {}, 5, 200, {}},
      {"text/plain in capitals", "TEXT/PLAIN", {}, 5, 200, {}},
      {"no Content-Type", {}, {}, 5, 200, {}},
      {"JSON", "application/json", {}, 5, 415, "text/plain"},
      {"a type the account declared", "Application/JSON", {"application/json"}, 5, 200, {}},
      {"a type the account did not declare", "application/json", {"application/im-iscomposing+xml", "text/html"}, 5,
       415, "text/plain, application/im-iscomposing+xml, text/html"},
      {"32768 bytes", "text/plain", {}, 32768, 200, {}},
      {"32769 bytes", "text/plain", {}, 32769, 413, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    a = agent(roomy());
    SetUp();
    AccountConfig config = account();
    config.message_types = c.types;
    add(std::move(config));
    std::string extra;
    if (!c.content_type.empty()) extra = "Content-Type: " + std::string(c.content_type) + "\r\n";
    const std::string call_id = "in-" + std::to_string(n++);
    datagram(request("MESSAGE", "sip:alice@192.0.2.1:5060", call_id, extra, std::string(c.body, 'y')));
    auto out = answers();
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_TRUE(out[0].starts_with("SIP/2.0 " + std::to_string(c.status) + " ")) << c.name << "\n" << out[0];
    EXPECT_EQ(field(out[0], "Accept"), c.accept.empty() ? std::nullopt : std::optional<std::string>(c.accept))
        << c.name;
    auto received = events_of<event::MessageReceived>();
    ASSERT_EQ(received.size(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(received[0].account, id) << c.name;
      EXPECT_FALSE(received[0].call) << c.name;
      EXPECT_EQ(received[0].request.body_bytes().size(), c.body) << c.name;
    }
  }
}

TEST_F(MessageTest, AMessageForNoAccountIsStillTaken) {
  add(account());
  datagram(request("MESSAGE", "sip:carol@192.0.2.1:5060", "in-none", "Content-Type: text/plain\r\n", "hi"));
  auto out = answers();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("SIP/2.0 200 ")) << out[0];
  auto received = events_of<event::MessageReceived>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].account);
}

}  // namespace
}  // namespace tovrek::ua
