// A WebSocket link inside the agent, with the test playing the server:
// the handshake it sees, the frames it gets and the faults it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/websocket/frame.hpp"
#include "tovrek-ua/websocket/handshake.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace in = core::transport_input;

// A client frame read back: its opcode and unmasked payload.
struct ClientFrame {
  // The whole first byte, not just the opcode: a final text frame reads 0x81 and a final pong
  // 0x8A.
  uint8_t first = 0;
  Bytes payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

std::optional<ClientFrame> read_client_frame(const Bytes& b) {
  // The smallest client frame has 2 header bytes and 4 mask bytes with an empty payload. A frame
  // without the mask bit is refused, so a successful read also proves that the client masked it.
  if (b.size() < 6 || !(b[1] & 0x80)) return std::nullopt;
  size_t length = b[1] & 0x7F, at = 2;
  if (length == 126) {
    length = size_t{b[2]} << 8 | b[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (size_t i = 0; i < 8; ++i) length = length << 8 | b[2 + i];
    at = 10;
  }
  const uint8_t* mask = &b[at];
  at += 4;
  // The buffer must be exactly one frame. Missing or trailing bytes give nullopt, so two frames
  // sent in one transmit would be caught.
  if (b.size() != at + length) return std::nullopt;
  ClientFrame f{b[0], {}};
  // XOR is its own inverse, so applying the mask again restores the payload.
  for (size_t i = 0; i < length; ++i) f.payload.push_back(b[at + i] ^ mask[i % 4]);
  return f;
}

// Writes the 7-bit or the 16-bit length form only, so the payload must stay below 65536 bytes.
// Nothing is masked, as befits a server.
Bytes ws_server_frame(uint8_t first, std::string_view payload) {
  Bytes out{first};
  if (payload.size() < 126) {
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string header_value(std::string_view request, std::string_view name) {
  // The leading CRLF ties the match to the start of a line, so neither the request line nor the
  // inside of a value can match. The name must be given in the exact case sent.
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = request.find(key);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + key.size();
  // If no CRLF follows, find gives npos and substr stops at the end of the text.
  return std::string(request.substr(begin, request.find("\r\n", begin) - begin));
}

struct WebSocketLinkTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress local = sa("192.0.2.10:5060");
  const SocketAddress server = sa("198.51.100.20:443");
  // The tests reuse this one transport id for every connection, so failure() and flow_failed()
  // look at the latest connection on it as well as earlier ones.
  static constexpr core::TransportId kLink = 3;
  AccountId id = 0;

  void add_ws_account(std::string_view contact = "sip:192.0.2.10:5060;ob") {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse(contact));
    c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = server;
    c.stream_protocol = core::Transport::Ws;
    // Leaves the new account's id in the fixture for the later calls.
    id = a.add_account(std::move(c));
  }
  void bind(Instant now = kStart, core::Transport kind = core::Transport::Ws,
            std::optional<SocketAddress> remote = std::nullopt) {
    // Without a remote given, the link goes to the same server address that add_ws_account sets as
    // destination.
    ASSERT_TRUE(a.receive(in::Bound{local, remote.value_or(server), kLink, kind}, now));
  }
  // The result is dropped. Tests that feed bad bytes look at failure() and the events instead.
  void stream(ByteSpan bytes, Instant now = kStart) { (void)a.receive(in::StreamBytes{bytes, kLink}, now); }
  void stream(std::string_view text, Instant now = kStart) { stream(as_bytes(text), now); }
  // Empties the transmit queue, so a second call gives only what was queued since the first.
  std::vector<Bytes> sent_bytes() {
    std::vector<Bytes> out;
    while (auto m = a.poll_transmit()) out.push_back(*m->bytes);
    return out;
  }
  std::string answer_for(std::string_view request) {
    // The accept value is worked out from the key in the request. Each connection draws a new key,
    // so a fixed answer would be refused.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           websocket_accept(header_value(request, "Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: sip\r\n\r\n";
  }
  // Binds, answers the handshake, and gives what left up to then.
  std::vector<Bytes> open(Instant now = kStart) {
    bind(now);
    std::vector<Bytes> out = sent_bytes();
    // EXPECT and an early return, because a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_FALSE(out.empty());
    if (out.empty()) return out;
    // The first thing sent on a new link is the Upgrade request, and the answer depends on it.
    stream(answer_for(as_text(ByteSpan(out.front()))), now);
    for (Bytes& b : sent_bytes()) out.push_back(std::move(b));
    return out;
  }
  std::vector<ClientFrame> frames() {
    std::vector<ClientFrame> out;
    // Call this only after the handshake request has been drained: its second byte is the 'E' of
    // GET, 0x45, which has no mask bit, so it would fail the check as a frame.
    for (const Bytes& b : sent_bytes()) {
      auto f = read_client_frame(b);
      EXPECT_TRUE(f);
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  // Null means no failure is recorded for the link. Otherwise the pointer is into the agent's own
  // state, so read it before feeding more input.
  const LinkFailure* failure() const {
    auto f = AgentInternals::websocket(a).failures().find(kLink);
    return f == AgentInternals::websocket(a).failures().end() ? nullptr : &f->second;
  }
  bool flow_failed() {
    // Pops events up to and including the match, so any earlier events are lost to the test. Check
    // other events before calling this.
    while (auto e = a.pop_event())
      if (const auto* f = e->get<event::FlowFailed>(); f && f->transport == kLink) return true;
    return false;
  }
};

TEST_F(WebSocketLinkTest, TheUpgradeRequestIsExactlySevenLines) {
  struct Case {
    const char* remote;
    const char* host;
  };
  for (const Case& c : {Case{"192.0.2.10:443", "192.0.2.10:443"}, Case{"[2001:db8::1]:443", "[2001:db8::1]:443"}}) {
    // Each case gets its own agent, since both bind the same transport id. No account is added, so
    // the Host line comes from the remote address alone, with its port kept.
    Agent fresh = agent();
    ASSERT_TRUE(fresh.receive(in::Bound{local, sa(c.remote), kLink, core::Transport::Wss}, kStart));
    auto upgrade = fresh.poll_transmit();
    ASSERT_TRUE(upgrade);
    const std::string request(as_text(ByteSpan(*upgrade->bytes)));
    const std::string key = header_value(request, "Sec-WebSocket-Key");
    // 24 characters are 16 bytes in base64. The key is copied from the request into the expected
    // text below, so this is the check on its own form.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(request, std::string("GET /ws HTTP/1.1\r\nHost: ") + c.host +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
    EXPECT_EQ(upgrade->destination, sa(c.remote));
    EXPECT_EQ(upgrade->transport, kLink);
  }
}

TEST_F(WebSocketLinkTest, AnAccountsSettingsChooseHostAndResource) {
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10"));
  c.destination = server;
  c.stream_protocol = core::Transport::Ws;
  // set_websocket takes over the config and hands it back only if host and resource are valid. The
  // account goes in before bind(), because the Upgrade request is queued as soon as the link is
  // bound.
  auto set = std::move(c).set_websocket("sip.example.com", "/sip?tenant=7");
  ASSERT_TRUE(set);
  a.add_account(std::move(*set));
  bind();
  auto upgrade = a.poll_transmit();
  ASSERT_TRUE(upgrade);
  const std::string request(as_text(ByteSpan(*upgrade->bytes)));
  EXPECT_TRUE(request.starts_with("GET /sip?tenant=7 HTTP/1.1\r\nHost: sip.example.com\r\n")) << request;
}

TEST_F(WebSocketLinkTest, ALaterConnectionKeepsTheHostNameAndDrawsANewKey) {
  bind();
  // A copy, so it can be compared after the link has failed and been bound again.
  const std::string first_name = AgentInternals::websocket(a).links().at(kLink).host_name;
  const std::string first_key = header_value(as_text(ByteSpan(sent_bytes().front())), "Sec-WebSocket-Key");
  (void)a.receive(in::Failed{kLink, core::TransportFailureReason::Other}, kStart);
  bind();
  EXPECT_EQ(AgentInternals::websocket(a).links().at(kLink).host_name, first_name);
  // The earlier sent_bytes() emptied the queue, so front() is now the second connection's Upgrade.
  // The name must stay because contacts are built on it, while the key must be new each time.
  EXPECT_NE(header_value(as_text(ByteSpan(sent_bytes().front())), "Sec-WebSocket-Key"), first_key);
}

TEST_F(WebSocketLinkTest, TheRegisterWaitsForTheHandshakeAndGoesMaskedWithTheContactRewritten) {
  add_ws_account();
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  std::vector<Event> wanted;
  while (auto e = a.pop_event()) wanted.push_back(std::move(*e));
  auto asked = all_of<event::TransportWanted>(wanted);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].protocol, core::Transport::Ws);
  EXPECT_EQ(asked[0].destination, server);

  bind();
  std::vector<Bytes> before = sent_bytes();
  ASSERT_EQ(before.size(), 1u);  // only the Upgrade: the REGISTER is held
  const std::string host = AgentInternals::websocket(a).links().at(kLink).host_name;
  // The address and port give way to the link's host name, and transport=ws goes in ahead of the
  // existing ob parameter.
  EXPECT_EQ(a.account(id)->contact.text(), "sip:" + host + ";transport=ws;ob");

  // The answer and a first frame arrive in one read.
  std::string answer = answer_for(as_text(ByteSpan(before.front())));
  // Bytes after the answer's blank line already belong to the frame stream. If they were dropped
  // with the head, the ping would get no pong.
  Bytes input(answer.begin(), answer.end());
  Bytes ping = ws_server_frame(0x89, "hi");
  input.insert(input.end(), ping.begin(), ping.end());
  stream(ByteSpan(input));
  std::vector<ClientFrame> out = frames();
  // The held REGISTER leaves first, then the pong, which carries the ping's payload back.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 0x81);
  EXPECT_TRUE(out[0].text().starts_with("REGISTER sip:example.com SIP/2.0\r\n")) << out[0].text();
  EXPECT_NE(out[0].text().find("Contact: <sip:" + host + ";transport=ws;ob>"), std::string::npos) << out[0].text();
  EXPECT_EQ(out[1].first, 0x8A);  // the pong
  EXPECT_EQ(out[1].text(), "hi");
}

TEST_F(WebSocketLinkTest, ContactsOnTheLinkAreRewrittenOnlyWhereTheyNameAnAddress) {
  struct Case {
    const char* contact;
    const char* rewritten;  // with H for the host name
  };
  const std::vector<Case> cases = {
      {"sip:192.0.2.10:5060;ob", "sip:H;transport=ws;ob"},
      {"sip:alice@192.0.2.99:5070", "sip:alice@H;transport=ws"},
      {"sip:alice@host.example:5060", "sip:alice@host.example:5060"},
      {"sip:alice@192.0.2.10:5060;transport=tcp", "sip:alice@H;transport=tcp"},
  };
  for (const Case& c : cases) {
    Agent fresh = agent();
    AccountConfig account(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse(c.contact));
    account.destination = server;
    account.stream_protocol = core::Transport::Ws;
    AccountId added = fresh.add_account(std::move(account));
    ASSERT_TRUE(fresh.receive(in::Bound{local, server, kLink, core::Transport::Ws}, kStart));
    std::string expected = c.rewritten;
    if (auto h = expected.find('H'); h != std::string::npos && expected != c.contact)
      expected.replace(h, 1, AgentInternals::websocket(fresh).links().at(kLink).host_name);
    EXPECT_EQ(fresh.account(added)->contact.text(), expected) << c.contact;
  }
}

TEST_F(WebSocketLinkTest, HandshakeAnswersThatFailEndTheLink) {
  struct Case {
    std::string answer;
    std::string note;
  };
  // The second answer has no blank line and is one byte over the limit, so it fails as unfinished
  // input.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", "the WebSocket handshake failed: the server answered \"HTTP/1.1 200 OK\", not 101"},
      {std::string(8193, 'x'), "a handshake answer longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    // The same agent and link id serve both cases, which works because a failed link is removed
    // from links(). The second case must also replace the first one's failure record.
    bind();
    (void)sent_bytes();
    stream(c.answer);
    ASSERT_NE(failure(), nullptr) << c.note;
    EXPECT_EQ(failure()->end, LinkEnd::Failed);
    EXPECT_EQ(failure()->text, c.note);
    EXPECT_FALSE(AgentInternals::websocket(a).links().contains(kLink));
    EXPECT_TRUE(flow_failed());
  }
}

TEST_F(WebSocketLinkTest, ALongAnswerArrivingWholeIsRead) {
  bind();
  std::string answer = answer_for(as_text(ByteSpan(sent_bytes().front())));
  // size() - 2 is the start of the blank line's CRLF, so the padding becomes the last header
  // field. The head is then over 10000 bytes yet accepted: the 8192 limit does not apply once the
  // end is found in the same read.
  answer.insert(answer.size() - 2, "X-Pad: " + std::string(10000, 'p') + "\r\n");
  stream(answer);
  ASSERT_TRUE(AgentInternals::websocket(a).links().contains(kLink));
  EXPECT_TRUE(AgentInternals::websocket(a).links().at(kLink).open());
}

TEST_F(WebSocketLinkTest, ServerFaultsAndClosesEndTheLinkWithACloseFrame) {
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes close_payload;
    LinkEnd end;
    std::string note;
  };
  Bytes bye{0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'};
  // close_payload is what the client must send back: 0x03EA is 1002 and 0x03EF is 1007. A server's
  // close is answered with its code but not its reason, and an empty close with an empty one. Only
  // a fault ends as Failed.
  const std::vector<Case> cases = {
      {"rsv1", Bytes{0xC1, 0x01, 'x'}, Bytes{0x03, 0xEA}, LinkEnd::Failed,
       "the server broke the WebSocket protocol: a reserved bit set with no extension agreed"},
      {"close bye", bye, Bytes{0x03, 0xE8}, LinkEnd::Closed, "the server closed the WebSocket (1000: bye)"},
      {"empty close", Bytes{0x88, 0x00}, Bytes{}, LinkEnd::Closed, "the server closed the WebSocket (no code)"},
      {"bad utf-8", Bytes{0x81, 0x02, 0xC3, 0x28}, Bytes{0x03, 0xEF}, LinkEnd::Failed,
       "the server broke the WebSocket protocol: text that is not UTF-8"},
  };
  for (const Case& c : cases) {
    (void)open();
    (void)a.pop_event();
    stream(ByteSpan(c.bytes));
    std::vector<ClientFrame> out = frames();
    // Exactly one frame, the Close, and it must still be available to send although the link has
    // already ended.
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].first, 0x88) << c.name;
    EXPECT_EQ(out[0].payload, c.close_payload) << c.name;
    ASSERT_NE(failure(), nullptr) << c.name;
    EXPECT_EQ(failure()->end, c.end) << c.name;
    EXPECT_EQ(failure()->text, c.note);
    EXPECT_TRUE(flow_failed()) << c.name;
  }
}

TEST_F(WebSocketLinkTest, ASilentServerIsPingedAt25sAndDroppedAt35s) {
  (void)open();
  // One nanosecond early nothing may be sent, and the agent must report the ping time as its next
  // deadline, or a caller sleeping until then would miss it.
  a.handle_timeout(kStart + Duration::from_secs(25) - Duration::from_nanos(1));
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(a.next_deadline(), kStart + Duration::from_secs(25));
  a.handle_timeout(kStart + Duration::from_secs(25));
  std::vector<ClientFrame> ping = frames();
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].first, 0x89);
  EXPECT_TRUE(ping[0].payload.empty());
  // 35 s is the ping at 25 s plus the 10 s allowed for a pong; the link must live until the last
  // nanosecond.
  a.handle_timeout(kStart + Duration::from_secs(35) - Duration::from_nanos(1));
  EXPECT_EQ(failure(), nullptr);
  a.handle_timeout(kStart + Duration::from_secs(35));
  ASSERT_NE(failure(), nullptr);
  EXPECT_EQ(failure()->end, LinkEnd::TimedOut);
  EXPECT_EQ(failure()->text, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
}

TEST_F(WebSocketLinkTest, APongOfAnyPayloadKeepsTheLink) {
  (void)open();
  a.handle_timeout(kStart + Duration::from_secs(25));
  (void)frames();
  // The ping was empty, so this payload does not match it and must count all the same.
  Bytes pong = ws_server_frame(0x8A, "whatever");
  stream(ByteSpan(pong), kStart + Duration::from_secs(26));
  // 36 s is past the 35 s at which an unanswered ping would have ended the link.
  a.handle_timeout(kStart + Duration::from_secs(36));
  EXPECT_EQ(failure(), nullptr);
  EXPECT_TRUE(AgentInternals::websocket(a).links().contains(kLink));
}

TEST_F(WebSocketLinkTest, AnUnansweredHandshakeTimesOutAt10s) {
  bind();
  // The 10 s run from bind(), which uses kStart, and the limit itself already counts as too late.
  a.handle_timeout(kStart + Duration::from_secs(10));
  ASSERT_NE(failure(), nullptr);
  EXPECT_EQ(failure()->end, LinkEnd::TimedOut);
  EXPECT_EQ(failure()->text, "the WebSocket handshake was not answered within 10 s");
}

TEST_F(WebSocketLinkTest, AMessageInATextFrameReachesTheEndpointAndItsAnswerLeavesFramed) {
  (void)open();
  std::string options = request("OPTIONS", "sip:agent@192.0.2.10", "ws-opt-1");
  Bytes frame = ws_server_frame(0x81, options);
  stream(ByteSpan(frame));
  // frames() accepts masked frames only, so this also shows that the endpoint's answer went
  // through the link's framing.
  std::vector<ClientFrame> out = frames();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].text().starts_with("SIP/2.0 200 OK\r\n")) << out[0].text();
}

TEST(WebSocketOutbound, TextWhenUtf8ElseBinaryEachWithAFreshMask) {
  WebSocketLink link;
  // A bare link with a fixed seed is enough, since framing needs no agent.
  link.random = LinkRandom{std::string(32, '0'), 0};
  // 0xFF never occurs in UTF-8, so these bytes cannot go in a text frame.
  auto binary = read_client_frame(frame_outbound(link, Bytes{0xFF, 0xFE}));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->first, 0x82);
  EXPECT_EQ(binary->payload, (Bytes{0xFF, 0xFE}));
  const Bytes first = frame_outbound(link, as_bytes("caf\xc3\xa9"));
  const Bytes second = frame_outbound(link, as_bytes("caf\xc3\xa9"));
  EXPECT_EQ(first[0], 0x81);
  // The same text is framed twice, so only the mask can make the two differ.
  EXPECT_NE(first, second);
  // Three frames, three draws: the counter moves by one per frame, for text and binary alike.
  EXPECT_EQ(link.random.counter, 3u);
}

}  // namespace
}  // namespace tovrek::ua
