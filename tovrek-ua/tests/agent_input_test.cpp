// The input path: the bookkeeping the agent keeps beside the endpoint's,
// the end of a WebSocket link, and the final stage of the pump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace in = core::transport_input;
namespace ee = core::endpoint_event;

// A complete request with no body. Some tests send just its first 10 or 20 bytes, which end inside
// the request line, so what the agent then knows of the source cannot come from the Via.
constexpr std::string_view kOptions =
    "OPTIONS sip:agent@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/TCP 192.0.2.9:5080;branch=z9hG4bK-opt-1\r\n"
    "Max-Forwards: 70\r\nFrom: <sip:peer@192.0.2.9>;tag=p1\r\nTo: <sip:agent@127.0.0.1>\r\n"
    "Call-ID: input-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

struct InputTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress local = sa("127.0.0.1:5060");
  const SocketAddress far = sa("192.0.2.9:5080");

  // The far end may be none, for a transport whose peer address is not known. A failed ASSERT
  // leaves this helper but not the calling test, which runs on to its own checks.
  void bind(core::TransportId t, core::Transport kind, std::optional<SocketAddress> remote) {
    ASSERT_TRUE(a.receive(in::Bound{local, remote, t, kind}, kStart));
  }
  // The result is dropped because callers judge the state left behind, through source() and
  // input_context(), or the events raised.
  void stream(core::TransportId t, std::string_view bytes) {
    (void)a.receive(in::StreamBytes{as_bytes(bytes), t}, kStart);
  }
  const std::optional<AdmissionSource>& source() const { return a.admission().source; }
};

// Twenty bytes stop at "OPTIONS sip:agent@12", before any header. The source, its transport and
// the local side are therefore set from the bind as soon as bytes arrive, without waiting for a
// whole message.
TEST_F(InputTest, ABoundRemoteIsTheSourceOfEveryMessageOfTheStream) {
  bind(2, core::Transport::Tcp, far);
  stream(2, kOptions.substr(0, 20));
  ASSERT_TRUE(source());
  EXPECT_EQ(*source(), AdmissionSource(far));
  EXPECT_EQ(a.admission().source_transport, 2u);
  ASSERT_TRUE(a.input_context().local_side);
  EXPECT_EQ(a.input_context().local_side->local, local);
  EXPECT_EQ(a.input_context().local_side->protocol, static_cast<uint8_t>(core::Transport::Tcp));
}

TEST_F(InputTest, ANeverBoundStreamIsKnownByItsTransportAndHasNoLocalSide) {
  stream(7, kOptions);
  ASSERT_TRUE(source());
  EXPECT_EQ(*source(), AdmissionSource(core::TransportId{7}));
  EXPECT_FALSE(a.input_context().local_side);
}

// The two halves of a bind are independent: without a far end the source falls back to the
// transport id, while the local side and its protocol are still known.
TEST_F(InputTest, AStreamBoundWithoutItsFarEndIsKnownByItsTransport) {
  bind(4, core::Transport::Tls, std::nullopt);
  stream(4, kOptions.substr(0, 10));
  EXPECT_EQ(*source(), AdmissionSource(core::TransportId{4}));
  ASSERT_TRUE(a.input_context().local_side);
  EXPECT_EQ(a.input_context().local_side->protocol, static_cast<uint8_t>(core::Transport::Tls));
}

// Both passes use one agent and the same transport id, so the second also shows that an id can be
// bound again once its stream has ended.
TEST_F(InputTest, CloseAndFailureForgetTheBoundAddressAndTheFarEnd) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "closed");
    bind(2, core::Transport::Tcp, far);
    if (fail)
      (void)a.receive(in::Failed{2, core::TransportFailureReason::Reset}, kStart);
    else
      (void)a.receive(in::StreamClosed{2}, kStart);
    // The admission source goes as well. Left in place, it would credit later input to a peer that
    // has gone.
    EXPECT_FALSE(source());
    EXPECT_FALSE(a.input_context().bound.contains(2));
    EXPECT_FALSE(a.input_context().far_ends.contains(2));
    EXPECT_FALSE(a.endpoint().transport(2));
    // Late bytes on the ended id are treated like those of a stream that was not bound: the source
    // is the bare id and there is no local side.
    stream(2, kOptions.substr(0, 10));
    EXPECT_EQ(*source(), AdmissionSource(core::TransportId{2}));
    EXPECT_FALSE(a.input_context().local_side);
  }
}

// The bind gives no far end and local port 5060, whereas the datagram brings its own sender and
// local port 8443. The datagram's addresses win, and the bind supplies just the protocol.
TEST_F(InputTest, ADatagramIsJudgedByItsSenderAndArrivesWithItsTransportsProtocol) {
  bind(3, core::Transport::Ws, std::nullopt);
  (void)a.receive(in::Datagram{far, sa("127.0.0.1:8443"), as_bytes(kOptions), 3}, kStart);
  EXPECT_EQ(*source(), AdmissionSource(far));
  ASSERT_TRUE(a.input_context().local_side);
  EXPECT_EQ(a.input_context().local_side->local, sa("127.0.0.1:8443"));
  EXPECT_EQ(a.input_context().local_side->protocol, static_cast<uint8_t>(core::Transport::Ws));
  // On a transport the agent never saw bound, the protocol byte is 0.
  (void)a.receive(in::Datagram{far, local, as_bytes(kOptions), 11}, kStart);
  EXPECT_EQ(a.input_context().local_side->protocol, 0);
}

// Three accounts separate the conditions. Account 0 has a stream protocol and sits on the lost
// transport 2, so it is listed. Account 1 is on transport 2 but asks for no stream protocol, and
// account 2 is on transport 5, so neither is listed.
TEST_F(InputTest, ALostConnectionPutsItsAccountsOnTheReaskList) {
  AccountConfig tls = plain_account();
  tls.stream_protocol = core::Transport::Tls;
  tls.transport = 2;
  AccountConfig plain = plain_account();  // uses the transport it was configured with
  plain.transport = 2;
  AccountConfig elsewhere = tls;
  elsewhere.transport = 5;
  a.accounts().emplace(0, tls);
  a.accounts().emplace(1, plain);
  a.accounts().emplace(2, elsewhere);
  // Accounts 0 and 2 have a connection request outstanding. The failure must drop the one for
  // account 0, whose connection is lost, and leave the one for account 2.
  AgentInternals::flows(a).connection_requests().emplace(0, kStart);
  AgentInternals::flows(a).connection_requests().emplace(2, kStart);
  bind(2, core::Transport::Tls, far);
  // The input path alone: the pump after it asks again and empties the list.
  (void)a.ingest(in::Failed{2, core::TransportFailureReason::Refused}, kStart);
  EXPECT_EQ(AgentInternals::flows(a).reask(), std::vector<AccountId>{0});
  EXPECT_FALSE(AgentInternals::flows(a).connection_requests().contains(0));
  EXPECT_TRUE(AgentInternals::flows(a).connection_requests().contains(2));
}

// The host name is created by the bind and must reach two places: the websocket usage's link and
// the endpoint. The test reads it from the first and looks for it in a request written by the
// second.
TEST_F(InputTest, ABindGivesALinksTransportItsHostName) {
  bind(6, core::Transport::Wss, far);
  ASSERT_TRUE(AgentInternals::websocket(a).links().contains(6));
  const std::string host = AgentInternals::websocket(a).links().at(6).host_name;
  // The endpoint writes it as the sent-by of the transport's requests.
  core::RequestTemplate options(*core::Method::parse("OPTIONS"), *core::Uri::parse("sip:peer@192.0.2.9:5080"), 6, far);
  options.to("<sip:peer@192.0.2.9>").from("<sip:agent@" + host + ">;tag=a1");
  ASSERT_TRUE(a.endpoint().send_request(options, kStart));
  auto sent = a.endpoint().poll_transmit();
  ASSERT_TRUE(sent);
  // The match runs from the line start to ";branch=", so it fixes the whole sent-by: the host name
  // with no port after it, and WSS as the protocol.
  EXPECT_NE(as_text(sent->view()).find("\r\nVia: SIP/2.0/WSS " + host + ";branch="), std::string_view::npos)
      << as_text(sent->view());
}

// An orderly close becomes StreamClosed, which carries no reason. The other two ends become Failed
// with a reason.
TEST(LinkEnd, EndsBecomeACloseOrAFailureWithTheEndAsReason) {
  struct Case {
    LinkEnd end;
    std::optional<core::TransportFailureReason> failed;  // none: a close
  };
  for (const Case& c : {Case{LinkEnd::TimedOut, core::TransportFailureReason::TimedOut}, Case{LinkEnd::Closed, {}},
                        Case{LinkEnd::Failed, core::TransportFailureReason::Other}}) {
    core::TransportInput input = link_end_input(9, c.end);
    if (!c.failed) {
      ASSERT_TRUE(std::holds_alternative<in::StreamClosed>(input));
      continue;
    }
    const auto* f = std::get_if<in::Failed>(&input);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->transport, 9u);
    EXPECT_EQ(f->reason, *c.failed);
    // The two enums share their numbers for the failing ends, TimedOut with TimedOut and Failed
    // with Other. Renumbering one without the other breaks this line.
    EXPECT_EQ(static_cast<uint8_t>(f->reason), static_cast<uint8_t>(c.end));
  }
}

// Ending a link removes it from the links but keeps its end and text under the same transport id,
// so the cause can still be looked up when the application pops FlowFailed. The endpoint's
// transport and the agent's own bound entry go too.
TEST_F(InputTest, EndingALinkFailsItsTransportAndQueuesFlowFailed) {
  bind(6, core::Transport::Ws, far);
  a.end_link(6, "no pong within 10 s", LinkEnd::TimedOut, kStart);
  EXPECT_FALSE(AgentInternals::websocket(a).links().contains(6));
  ASSERT_TRUE(AgentInternals::websocket(a).failures().contains(6));
  EXPECT_EQ(AgentInternals::websocket(a).failures().at(6).end, LinkEnd::TimedOut);
  EXPECT_EQ(AgentInternals::websocket(a).failures().at(6).text, "no pong within 10 s");
  EXPECT_FALSE(a.endpoint().transport(6));
  EXPECT_FALSE(a.input_context().bound.contains(6));
  auto e = a.pop_event();
  ASSERT_TRUE(e);
  ASSERT_NE(e->get<event::FlowFailed>(), nullptr);
  EXPECT_EQ(e->get<event::FlowFailed>()->transport, 6u);
}

// Transport 12 was not bound, so the endpoint has no transport whose loss it could report. The
// application must hear of the end all the same, with the right id.
TEST_F(InputTest, AnEndedLinkTheEndpointNeverKnewStillRaisesFlowFailed) {
  a.end_link(12, "closed by the server", LinkEnd::Closed, kStart);
  auto e = a.pop_event();
  ASSERT_TRUE(e && e->get<event::FlowFailed>());
  EXPECT_EQ(e->get<event::FlowFailed>()->transport, 12u);
}

TEST_F(InputTest, AnInviteOverAStreamBecomesAnIncomingCall) {
  constexpr std::string_view kInvite =
      "INVITE sip:agent@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 192.0.2.9:5080;branch=z9hG4bK-inv-1\r\n"
      "Max-Forwards: 70\r\nFrom: <sip:peer@192.0.2.9>;tag=p1\r\nTo: <sip:agent@127.0.0.1>\r\n"
      "Call-ID: input-2\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@192.0.2.9:5080;transport=tcp>\r\n"
      "Content-Length: 0\r\n\r\n";
  bind(2, core::Transport::Tcp, far);
  stream(2, kInvite);
  std::optional<Event> e;
  // Other events may come before the call and are skipped. If the queue runs dry first, e is left
  // empty and the assertion after the loop fails.
  while ((e = a.pop_event()) && !e->get<event::IncomingCall>()) {
  }
  ASSERT_TRUE(e);
  const auto* call = e->get<event::IncomingCall>();
  EXPECT_EQ(core::to_string(*call->request.request_method()), "INVITE");
}

// Events are put straight into the endpoint's queue, and drive() carries them into the agent's
// queue in the same order. The first four come out under agent events of their own. RequestFailed
// belongs to a transaction no usage holds, so it comes out wrapped in Unclaimed.
TEST(AgentPump, TransportReportsKeepTheirNamesAndTheRestGoUpUnclaimed) {
  Agent a = agent();
  core::Endpoint& ep = a.endpoint();
  inside(ep).push_event(ee::TransportWanted{core::Transport::Tls, sa("192.0.2.5:5061"), 2400, 1300});
  inside(ep).push_event(ee::FlowFailed{4});
  inside(ep).push_event(ee::Overloaded{17});
  inside(ep).push_event(ee::ResolveNeeded{core::DialogHandle{3, 1}, core::Host{core::Host::Kind::Name, "sip.example.com", {}},
                                  5061, core::Transport::Tls});
  inside(ep).push_event(ee::RequestFailed{core::NonInviteClientHandle{2, 1}, core::RequestFailure::Timeout});
  a.drive(kStart);

  auto wanted = a.pop_event();
  ASSERT_TRUE(wanted && wanted->get<event::TransportWanted>());
  EXPECT_EQ(wanted->get<event::TransportWanted>()->protocol, core::Transport::Tls);
  EXPECT_EQ(wanted->get<event::TransportWanted>()->destination, sa("192.0.2.5:5061"));
  EXPECT_EQ(wanted->get<event::TransportWanted>()->request_bytes, 2400u);
  EXPECT_EQ(wanted->get<event::TransportWanted>()->limit_bytes, 1300u);
  // The agent also remembers the two sizes after the event is popped: a request of 2400 bytes
  // against a limit of 1300.
  EXPECT_EQ(a.last_transport_wanted(), (std::pair<uint64_t, uint32_t>{2400, 1300}));

  auto flow = a.pop_event();
  ASSERT_TRUE(flow && flow->get<event::FlowFailed>());
  EXPECT_EQ(flow->get<event::FlowFailed>()->transport, 4u);
  auto overloaded = a.pop_event();
  ASSERT_TRUE(overloaded && overloaded->get<event::Overloaded>());
  EXPECT_EQ(overloaded->get<event::Overloaded>()->refused, 17u);
  auto resolve = a.pop_event();
  ASSERT_TRUE(resolve && resolve->get<event::ResolveNeeded>());
  EXPECT_EQ(resolve->get<event::ResolveNeeded>()->host.name, "sip.example.com");
  EXPECT_EQ(resolve->get<event::ResolveNeeded>()->port, 5061);
  auto unclaimed = a.pop_event();
  ASSERT_TRUE(unclaimed && unclaimed->get<event::Unclaimed>());
  // The wrapper holds the endpoint's event itself, so the transaction handle is still there for
  // whoever handles it.
  const auto* failed = unclaimed->get<event::Unclaimed>()->event.get<ee::RequestFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->transaction, (core::NonInviteClientHandle{2, 1}));
  EXPECT_FALSE(a.pop_event());
}

}  // namespace
}  // namespace tovrek::ua
