// A WebSocket server scripted by hand on a real loopback connection: the
// host connects and binds it as WS, the server answers the handshake and
// then breaks the protocol, closes, or falls silent, and reads back the
// close frame or ping the agent sends.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/tcp_script.hpp"
#include "tovrek-ua/websocket/handshake.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// A client frame read off the front of what the server received: its first
// byte and unmasked payload; none until a whole one is there.
struct ScriptedClientFrame {
  // The FIN bit, the reserved bits and the opcode together: 0x88 is a whole close frame and 0x89 a
  // whole ping.
  uint8_t first = 0;
  Bytes payload;
};

// Consumes bytes only when the frame is complete. Until then `in` stays as it was, so the caller
// can try again on every turn.
std::optional<ScriptedClientFrame> take_scripted_client_frame(Bytes& in) {
  if (in.size() < 2) return std::nullopt;
  // The low seven bits give the length up to 125; 126 and 127 mean that it follows in two or eight
  // bytes, high byte first. Bytes 0x01 0x00 after a 126 thus make 256.
  size_t length = in[1] & 0x7F, at = 2;
  if (length == 126) {
    if (in.size() < 4) return std::nullopt;
    length = size_t{in[2]} << 8 | in[3];
    at = 4;
  } else if (length == 127) {
    if (in.size() < 10) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < 8; ++i) length = length << 8 | in[2 + i];
    at = 10;
  }
  // The arithmetic below counts on four mask bytes, which RFC 6455 requires in every client frame.
  EXPECT_TRUE(in[1] & 0x80) << "a client frame is masked";
  if (in.size() < at + 4 + length) return std::nullopt;
  ScriptedClientFrame f{in[0], {}};
  // `at` now points at the mask, whose four bytes are used in turn.
  for (size_t i = 0; i < length; ++i) f.payload.push_back(in[at + 4 + i] ^ in[at + i % 4]);
  // Removes just this frame, so one that arrived right behind it is at the front for the next
  // call.
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
  return f;
}

// A server frame of `size` bytes of 'a', its length in the 64-bit form.
Bytes scripted_long_frame(uint8_t first, size_t size) {
  // A second byte of 127 announces the eight-byte length and leaves the mask bit clear, as a
  // server's frames are not masked. For 200000 the length ends in 0x03 0x0D 0x40.
  Bytes out{first, 127};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  out.insert(out.end(), size, 'a');
  return out;
}

class WebSocketServerFaults : public ::testing::Test {
 protected:
  WebSocketServerFaults() : agent(make_agent()), host(agent) {}
  static Agent make_agent() {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 13;
    return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  }
  // Runs the host, and the server with it, until `done` holds.
  bool run_until(const std::function<bool()>& done) {
    return host.run_until(
        [&] {
          // The server has no thread of its own here, so it must get its turn before `done` looks
          // at what it received.
          server.turn();
          return done();
        },
        std::chrono::seconds(20));
  }
  // Connects, answers the Upgrade, and gives the link once it is open.
  core::TransportId open() {
    auto link = host.connect_stream(server.local(), core::Transport::Ws);
    EXPECT_TRUE(link);
    // 0 stands for a failed connect, and the tests check for it before they go on.
    if (!link) return 0;
    EXPECT_TRUE(run_until([&] { return server.accept(); }));
    std::string request;
    EXPECT_TRUE(run_until([&] {
      request.assign(server.received().begin(), server.received().end());
      return request.find("\r\n\r\n") != std::string::npos;
    }));
    // Drops the HTTP request, so that the first frame from the agent starts at the front of the
    // buffer.
    server.received().clear();
    // 21 is the length of the searched text with its line break and space, so key_at is the first
    // character of the key.
    const size_t key_at = request.find("\r\nSec-WebSocket-Key: ") + 21;
    server.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                websocket_accept(request.substr(key_at, request.find("\r\n", key_at) - key_at)) +
                "\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
    // The 101 has only been sent at this point; waiting for open() makes sure that the agent has
    // read it before a test sends frames.
    EXPECT_TRUE(run_until([&] {
      auto found = AgentInternals::websocket(agent).links().find(*link);
      return found != AgentInternals::websocket(agent).links().end() && found->second.open();
    }));
    return *link;
  }
  // Null as long as no failure is recorded for the link, which the tests use to check that it
  // still stands.
  const LinkFailure* failure(core::TransportId link) const {
    auto f = AgentInternals::websocket(agent).failures().find(link);
    return f == AgentInternals::websocket(agent).failures().end() ? nullptr : &f->second;
  }
  bool flow_failed(core::TransportId link) const {
    for (const auto& f : events_of<event::FlowFailed>(host))
      if (f.transport == link) return true;
    return false;
  }

  TcpScriptServer server;
  // Declared ahead of the host, because members are built in this order and the host is made from
  // the agent.
  Agent agent;
  AgentHost host;
};

TEST_F(WebSocketServerFaults, FaultsAndClosesAreAnsweredWithACloseFrameAndEndTheLink) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes close_payload;
    LinkEnd end;
    std::string note;
  };
  // 0x01 starts a text message without FIN and 0x80 is the final continuation. Each part is below
  // the 262144 bytes the note speaks of; together they make 400000, so the limit has to apply to
  // the whole message.
  Bytes fragments = scripted_long_frame(0x01, 200000);
  const Bytes second = scripted_long_frame(0x80, 200000);
  fragments.insert(fragments.end(), second.begin(), second.end());
  // The close payloads are status codes, high byte first: 0x03EA is 1002, 0x03F1 is 1009 and
  // 0x03E8 is 1000. 0xC1 is a whole text frame with the first reserved bit set. The reply to "bye"
  // repeats the code without the reason.
  const std::vector<Case> cases = {
      {"rsv1", Bytes{0xC1, 0x01, 'x'}, Bytes{0x03, 0xEA}, LinkEnd::Failed,
       "the server broke the WebSocket protocol: a reserved bit set with no extension agreed"},
      {"two 200000-byte fragments", fragments, Bytes{0x03, 0xF1}, LinkEnd::Failed,
       "the server broke the WebSocket protocol: a message over 262144 bytes"},
      {"close 1000 bye", Bytes{0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}, Bytes{0x03, 0xE8}, LinkEnd::Closed,
       "the server closed the WebSocket (1000: bye)"},
  };
  for (const Case& c : cases) {
    // Every case opens a new link on the same agent, so failures and events are looked up by link
    // id.
    const core::TransportId link = open();
    ASSERT_NE(link, 0u) << c.name;
    server.send(ByteSpan(c.sent));
    std::optional<ScriptedClientFrame> close;
    ASSERT_TRUE(run_until([&] {
      // Kept once found, because the condition runs again until the failure is recorded too.
      if (!close) close = take_scripted_client_frame(server.received());
      return close && failure(link) != nullptr;
    })) << c.name;
    EXPECT_EQ(close->first, 0x88) << c.name;
    EXPECT_EQ(close->payload, c.close_payload) << c.name;
    EXPECT_EQ(failure(link)->end, c.end) << c.name;
    EXPECT_EQ(failure(link)->text, c.note) << c.name;
    EXPECT_TRUE(flow_failed(link)) << c.name;
    EXPECT_FALSE(AgentInternals::websocket(agent).links().contains(link)) << c.name;
  }
}

TEST_F(WebSocketServerFaults, ASilentServerIsPingedAfter25sAndDroppedTenSecondsLater) {
  const core::TransportId link = open();
  ASSERT_NE(link, 0u);
  const Instant opened = host.now();

  // Moves the host's clock on, so the test need not wait the 25 s out.
  host.skip(Duration::from_secs(25));
  std::optional<ScriptedClientFrame> ping;
  ASSERT_TRUE(run_until([&] { return (ping = take_scripted_client_frame(server.received())).has_value(); }));
  EXPECT_EQ(ping->first, 0x89);
  EXPECT_TRUE(ping->payload.empty());
  // Shows that the ping was not sent early.
  EXPECT_GE(host.sent_at().back() - opened, Duration::from_secs(25));
  EXPECT_EQ(failure(link), nullptr) << "the server has 10 s to answer";

  // The server has read the ping but sent no pong, so these ten seconds use up its time to answer.
  host.skip(Duration::from_secs(10));
  ASSERT_TRUE(run_until([&] { return failure(link) != nullptr; }));
  EXPECT_EQ(failure(link)->end, LinkEnd::TimedOut);
  EXPECT_EQ(failure(link)->text, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)");
  EXPECT_TRUE(flow_failed(link));
}

}  // namespace
}  // namespace tovrek::ua
