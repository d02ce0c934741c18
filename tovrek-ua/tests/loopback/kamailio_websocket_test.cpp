// kamailio as a registrar over SIP on WebSocket: the host opens the
// connection the agent asks for and binds it as WS; the agent runs the
// handshake, sends its REGISTER masked with an .invalid contact, and
// kamailio's 200 registers it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_websocket.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// The unmasked payload of a client frame, or none when it is not one.
std::optional<std::string> kamailio_ws_unmask(const Bytes& b) {
  if (b.size() < 6 || b[0] != 0x81 || !(b[1] & 0x80)) return std::nullopt;
  size_t length = b[1] & 0x7F, at = 2;
  if (length == 126) {
    length = size_t{b[2]} << 8 | b[3];
    at = 4;
  }
  if (length == 127 || b.size() != at + 4 + length) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(b[at + 4 + i] ^ b[at + i % 4]));
  return out;
}

TEST(KamailioWebSocket, TheRegisterGoesMaskedOverTheHandshakeAndIsSaved) {
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  // Each start picks its WebSocket port afresh, as the runner does its UDP one.
  uint16_t ws_port = 0;
  Kamailio registrar{[&](uint16_t port) {
    ws_port = free_port(true);
    return kamailio_websocket_registrar_config(port, ws_port);
  }};
  ASSERT_TRUE(registrar.started() && registrar.wait_ready()) << registrar.output();

  std::array<uint8_t, 32> entropy{};
  entropy[0] = 11;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  const SocketAddress server(IpAddress::v4({127, 0, 0, 1}), ws_port);
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@127.0.0.1:5060"));
  c.registrar = *core::Uri::parse("sip:example.com");
  c.destination = server;
  c.stream_protocol = core::Transport::Ws;
  const AccountId id = agent.add_account(std::move(c));
  ASSERT_TRUE(agent.registration_commands().register_account(id, host.now()));

  std::optional<core::TransportId> link;
  auto registered = [&] {
    if (!link && !events_of<event::TransportWanted>(host).empty()) link = host.connect_stream(server, core::Transport::Ws);
    return !events_of<event::Registered>(host).empty() || !events_of<event::RegistrationFailed>(host).empty() ||
           !events_of<event::FlowFailed>(host).empty();
  };
  ASSERT_TRUE(host.run_until(registered, std::chrono::seconds(20))) << registrar.output();
  ASSERT_TRUE(link);
  ASSERT_EQ(events_of<event::Registered>(host).size(), 1u) << registrar.output();

  ASSERT_GE(host.sent().size(), 2u);
  const std::string upgrade(host.sent_text(0));
  const size_t key_at = upgrade.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = upgrade.substr(key_at, 24);
  EXPECT_EQ(upgrade, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ws_port) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: sip\r\n\r\n");
  auto reg = kamailio_ws_unmask(host.sent()[1]);
  ASSERT_TRUE(reg) << host.sent_text(1);
  EXPECT_TRUE(reg->starts_with("REGISTER sip:example.com SIP/2.0\r\n")) << *reg;
  const size_t contact = reg->find("\r\nContact: <sip:alice@");
  ASSERT_NE(contact, std::string::npos) << *reg;
  const std::string host_part = reg->substr(contact + 22, 33);
  EXPECT_EQ(host_part.substr(12), ".invalid;transport=ws") << *reg;
  EXPECT_EQ(host_part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), 12u) << *reg;
  EXPECT_NE(registrar.output().find("register proto=ws"), std::string::npos) << registrar.output();
}

}  // namespace
}  // namespace tovrek::ua
